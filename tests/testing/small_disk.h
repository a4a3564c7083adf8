// A tmpfs of a few hundred KiB or MiB mounted on a directory for one test, unmounted on every way
// out, for tests of what a full disk does; a test skips where the mount is refused (no
// privilege).
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace kiv::testing {

class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const std::string& size) : dir_(dir) {
    ::mkdir(dir.c_str(), 0700);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Writes filler until the disk is full.
  void Fill() {
    std::ofstream f(dir_ + "/filler", std::ios::binary | std::ios::app);
    const std::string block(4096, 'f');
    for (int i = 0; i < 1000000 && f.write(block.data(), block.size()); ++i) {
    }
  }
  // Gives the room the filler took back.
  void Free() { ::unlink((dir_ + "/filler").c_str()); }

 private:
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace kiv::testing
