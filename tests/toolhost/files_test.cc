/*
 * Drives the file tools through an Executor against a real temporary directory, then checks both
 * the text a call returns and what is left on disk. Calls pass JSON arguments through small
 * fixture helpers that fold success and failure into one string, so a wrong outcome shows up as a
 * readable mismatch. Later tests skip the executor and call the line, path and byte-reading
 * helpers directly. Several tests change process-wide state such as the umask, a resource limit or
 * a signal action, and put it back before their assertions can return early.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "toolhost/files/filebytes.h"
#include "toolhost/core/internal.h"
#include "toolhost/scoped_env.h"
#include "toolhost/core/scratch.h"
#include "toolhost/core/toolhost.h"

namespace kiv::toolhost {
namespace {

using kiv::testing::WriteFileText;

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file that cannot be opened reads as an empty string. On a FIFO this blocks until a writer has
// opened and closed it, which the FIFO test relies on.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Both ends are included, so Lines(1, 100) is 100 lines, each with its newline.
std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

std::string Args(json::Value v) { return json::Encode(v); }

// GoogleTest builds a new fixture for each test, so the directory and the executor's read cache
// start empty every time but persist across the calls within one test.
class FileToolsTest : public ::testing::Test {
 protected:
  kiv::Result<Result> Call(std::string_view tool, json::Value args,
                           const Context& ctx = Context::Background()) {
    return ex_.Run(ctx, dir_.path(), tool, json::Encode(args));
  }
  // A failed call comes back as text with an ERROR prefix, so the comparison fails with the
  // message shown instead of dereferencing an empty result.
  std::string Out(std::string_view tool, json::Value args,
                  const Context& ctx = Context::Background()) {
    auto r = Call(tool, std::move(args), ctx);
    if (!r) return "ERROR: " + r.error().message();
    return r->Output;
  }
  // The mirror of Out: an unexpected success comes back with an OK prefix. The edit and delete
  // tests use that prefix to check successes through the same helper.
  std::string Err(std::string_view tool, json::Value args,
                  const Context& ctx = Context::Background()) {
    auto r = Call(tool, std::move(args), ctx);
    if (r) return "OK: " + r->Output;
    return r.error().message();
  }
  // A zero start or limit leaves the key out altogether, so this helper cannot send an explicit 0.
  // Tests that need a negative value set the key on the returned object.
  static json::Value Read(const std::string& path, int64_t start = 0, int64_t limit = 0) {
    json::Value v = json::Value::object();
    v["path"] = path;
    if (start != 0) v["start"] = start;
    if (limit != 0) v["limit"] = limit;
    return v;
  }

  testing::TempDir dir_;
  // Holds the read cache, so the order of read_file calls within a test can change what later ones
  // return.
  Executor ex_;
};

TEST_F(FileToolsTest, ReadFileWindows) {
  WriteFileText(dir_.Join("two"), "a\nb\n");
  // A read without a window gives the file's bytes back unchanged, final newline included. With a
  // window the lines are joined by newlines and the last one gets none, as the next check shows.
  EXPECT_EQ(Out("read_file", Read("two")), "a\nb\n");
  EXPECT_EQ(Out("read_file", Read("two", 2)), "b");
  EXPECT_EQ(Out("read_file", Read("two", 1, 1)), "a\n…1 more line(s) (read_file with start=2 to continue)");

  WriteFileText(dir_.Join("thousand"), Lines(1, 1000));
  std::string first = Lines(1, 800);
  first.pop_back();
  EXPECT_EQ(Out("read_file", Read("thousand")),
            first + "\n…200 more line(s) (read_file with start=801 to continue)");
  EXPECT_EQ(Out("read_file", Read("thousand", 999)), "line 999\nline 1000");

  WriteFileText(dir_.Join("three"), "1\n2\n3\n");
  EXPECT_EQ(Out("read_file", Read("three", 5)),
            "(start 5 is beyond the end of the file: 3 lines)");
  WriteFileText(dir_.Join("empty"), "");
  // An empty file has 0 lines, so even an explicit start of 1 lies past its end, whereas leaving
  // start out gives an empty answer.
  EXPECT_EQ(Out("read_file", Read("empty", 1)),
            "(start 1 is beyond the end of the file: 0 lines)");
  EXPECT_EQ(Out("read_file", Read("empty")), "");
  WriteFileText(dir_.Join("newlines"), "\n\n\n");
  // Splitting into lines would lose these trailing blank lines, so this holds only while a read
  // that fits the limit returns the raw text.
  EXPECT_EQ(Out("read_file", Read("newlines")), "\n\n\n");
  WriteFileText(dir_.Join("crlf"), "a\r\nb\r\n\r\n");
  EXPECT_EQ(Out("read_file", Read("crlf", 2)), "b\r\n\r");

  // Read drops the zero, so this is a plain read of the whole file.
  EXPECT_EQ(Out("read_file", Read("three", 0)), "1\n2\n3\n");
  json::Value neg = Read("three");
  neg["start"] = -1;
  EXPECT_EQ(Err("read_file", neg), "read_file: start must be >= 1");
  neg = Read("three");
  neg["limit"] = -4;
  EXPECT_EQ(Err("read_file", neg), "read_file: limit must be >= 1 (or left out for 800 lines)");
  EXPECT_EQ(Err("read_file", Read("")), "read_file: path is empty");
  EXPECT_EQ(Err("read_file", json::Value::object({{"path", 3}})),
            "read_file args: path: a number where a string is expected");
  EXPECT_THAT(Err("read_file", json::Value::array()), StartsWith("read_file args: "));
  EXPECT_EQ(Err("read_file", Read("missing")),
            "open " + dir_.Join("missing") + ": no such file or directory");
}

TEST_F(FileToolsTest, ReadFileCapsItsOutputAtOneMebibyte) {
  std::string big(1100000, 'x');
  WriteFileText(dir_.Join("big"), big);
  std::string out = Out("read_file", Read("big"));
  // The limit counts the file's content alone; the truncation marker is added on top of the
  // 1048576 bytes.
  EXPECT_EQ(out.size(), 1048576u + std::string("\n…(output truncated at 1 MiB)").size());
  EXPECT_THAT(out, EndsWith("x\n…(output truncated at 1 MiB)"));

  // A window just under the limit whose continuation note would pass it.
  std::string line(1048570, 'y');
  // Only 6 bytes remain under the limit after the 1048570 of the line. The continuation note is
  // therefore dropped whole and the truncation marker takes its place, instead of the note being
  // cut in the middle.
  WriteFileText(dir_.Join("window"), line + "\nz\n");
  EXPECT_EQ(Out("read_file", Read("window", 1, 1)), line + "\n…(output truncated at 1 MiB)");
}

TEST_F(FileToolsTest, ReadCacheAnswersAnUnchangedWindowOnce) {
  WriteFileText(dir_.Join("f"), Lines(1, 100));
  Context s1 = WithSessionID(Context::Background(), 1);
  // The cache needs both a session and a call id, so each call gets its own id within session 1.
  auto call = [&](int64_t id) { return WithCallID(s1, id); };

  EXPECT_EQ(Out("read_file", Read("f"), call(10)), Lines(1, 100));
  std::string hash = "sha256:" + Sha256Hex(Lines(1, 100));
  std::string note10 = "(file unchanged since call 10 — content hash " + hash +
                       "; fetch it with tool_output(10) or pass start to read a different window)";
  // The note names call 10, whose output holds the text, and goes on naming it in calls 12 and 13.
  // Pointing at call 11 would lead only to another note.
  EXPECT_EQ(Out("read_file", Read("f"), call(11)), note10);
  // limit 900 and 800 both clamp to lines 1-100: the same window.
  EXPECT_EQ(Out("read_file", Read("f", 1, 900), call(12)), note10);
  EXPECT_EQ(Out("read_file", Read(dir_.Join("f")), call(13)), note10);  // same resolved path
  // A different window, another session, or no call id read afresh.
  EXPECT_EQ(Out("read_file", Read("f", 2, 1), call(14)),
            "line 2\n…98 more line(s) (read_file with start=3 to continue)");
  EXPECT_EQ(Out("read_file", Read("f"), WithCallID(WithSessionID(Context::Background(), 2), 15)),
            Lines(1, 100));
  // This read has no call id, so it is neither answered from the cache nor recorded in it: call 16
  // asks for the same window next and still gets the text.
  EXPECT_EQ(Out("read_file", Read("f", 50, 1), s1), "line 50\n…50 more line(s) (read_file with start=51 to continue)");
  EXPECT_EQ(Out("read_file", Read("f", 50, 1), call(16)), "line 50\n…50 more line(s) (read_file with start=51 to continue)");

  // A change forgets every window of the older content; the next read names the newer call.
  WriteFileText(dir_.Join("f"), Lines(1, 101));
  // Reading any window of the changed file is enough to notice the change and drop what was cached
  // for the old content, the whole-file window of call 10 included.
  EXPECT_EQ(Out("read_file", Read("f", 2, 1), call(20)),
            "line 2\n…99 more line(s) (read_file with start=3 to continue)");
  // The content now hashes the same as at call 10, yet call 21 must return the full text, because
  // call 20 discarded the older entries.
  WriteFileText(dir_.Join("f"), Lines(1, 100));
  EXPECT_EQ(Out("read_file", Read("f"), call(21)), Lines(1, 100));
  EXPECT_THAT(Out("read_file", Read("f"), call(22)), StartsWith("(file unchanged since call 21 "));
  // Call 20 cached this window for the 101-line content, so that entry is gone too and the text is
  // sent again.
  EXPECT_EQ(Out("read_file", Read("f", 2, 1), call(23)),
            "line 2\n…98 more line(s) (read_file with start=3 to continue)");

  // Copies of an executor share its cache.
  Executor copy = ex_;
  EXPECT_THAT(copy.Run(call(24), dir_.path(), "read_file", Args(Read("f")))->Output,
              StartsWith("(file unchanged since call 21 "));
}

TEST_F(FileToolsTest, ReadsOnlyRegularFilesAndSaysWhenItStopsEarly) {
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a read
  // without the file-type check would hang.
  ASSERT_EQ(mkfifo(dir_.Join("fifo").c_str(), 0600), 0);
  EXPECT_EQ(Err("read_file", Read("fifo")),
            "read_file: " + dir_.Join("fifo") +
                " is a FIFO, not a regular file; read_file reads regular files only");
  // This device never reaches an end of file, so its type has to be refused before any attempt to
  // read it whole.
  EXPECT_EQ(Err("read_file", Read("/dev/zero")),
            "read_file: /dev/zero is a character device, not a regular file; read_file reads "
            "regular files only");
  EXPECT_EQ(Err("read_file", Read(dir_.path())), "read " + dir_.path() + ": is a directory");
  EXPECT_EQ(Err("edit", json::Value::object({{"path", "fifo"}, {"old", "a"}, {"new", "b"}})),
            "edit: " + dir_.Join("fifo") +
                " is a FIFO, not a regular file; edit reads regular files only");

  WriteFileText(dir_.Join("target"), "through the link\n");
  ASSERT_EQ(symlink("target", dir_.Join("link").c_str()), 0);
  EXPECT_EQ(Out("read_file", Read("link")), "through the link\n");

  // Past the read limit the file is served from its first part, with a note.
  int fd = open(dir_.Join("huge").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "head\n", 5, 0), 5);
  // Extending the file leaves a hole that reads as zero bytes, so an oversized file costs almost
  // no disk space. The zeros hold no newline, which is why everything after the head counts as 1
  // more line.
  ASSERT_EQ(ftruncate(fd, kMaxFileBytes + 10), 0);
  close(fd);
  EXPECT_EQ(Out("read_file", Read("huge", 1, 1)),
            "head\n…1 more line(s) (read_file with start=2 to continue)\n…(the file is " +
                std::to_string(kMaxFileBytes + 10) + " bytes; read_file reads only its first " +
                std::to_string(kMaxFileBytes) + ")");
  // edit refuses it rather than write back a cut file.
  EXPECT_THAT(Err("edit", json::Value::object({{"path", "huge"}, {"old", "head"}, {"new", "x"}})),
              StartsWith("edit: " + dir_.Join("huge") + " is " +
                         std::to_string(kMaxFileBytes + 10) + " bytes, over the"));
  EXPECT_EQ(ReadText(dir_.Join("huge")).substr(0, 5), "head\n");
}

TEST_F(FileToolsTest, WriteFileCreatesParentsAndReportsTheBytes) {
  // With this mask new directories get 0777 less 022, that is 0755, and new files 0666 less 022,
  // that is 0644. The old mask returns before the first assertion, since a failed ASSERT leaves
  // the function at once.
  mode_t old_mask = umask(022);
  auto r = Call("write_file", json::Value::object({{"path", "a/b/c.txt"}, {"content", "hello"}}));
  umask(old_mask);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, "wrote 5 bytes to " + dir_.Join("a/b/c.txt"));
  EXPECT_EQ(ReadText(dir_.Join("a/b/c.txt")), "hello");
  struct stat st {};
  ASSERT_EQ(stat(dir_.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(dir_.Join("a/b/c.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_EQ(Err("write_file", json::Value::object({{"path", ""}, {"content", "x"}})),
            "write_file: path is empty");
  EXPECT_EQ(Err("write_file", json::Value::object({{"path", "x"}, {"content", 1}})),
            "write_file args: content: a number where a string is expected");
  // A file where a parent directory should be.
  EXPECT_THAT(Err("write_file", json::Value::object({{"path", "a/b/c.txt/d"}, {"content", ""}})),
              HasSubstr("not a directory"));
}

TEST_F(FileToolsTest, WriteReplacesARegularFileWholeKeepingItsMode) {
  std::string path = dir_.Join("keep");
  WriteFileText(path, "old content\n");
  // 0640 is not what a new file gets under the usual mask, so finding it afterwards shows that the
  // mode was carried over to the replacement.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_TRUE(Call("write_file", json::Value::object({{"path", "keep"}, {"content", "new"}})));
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(ReadText(path), "new");
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old one
  // No temporary file is left beside it.
  EXPECT_EQ(Out("glob", json::Value::object({{"pattern", ".keep*"}})), "(no files match)");

  // Through a symbolic link the target is replaced and the link stays a link.
  WriteFileText(dir_.Join("real"), "1");
  ASSERT_EQ(symlink("real", dir_.Join("alias").c_str()), 0);
  ASSERT_TRUE(Call("edit", json::Value::object({{"path", "alias"}, {"old", "1"}, {"new", "2"}})));
  EXPECT_EQ(ReadText(dir_.Join("real")), "2");
  struct stat lst {};
  ASSERT_EQ(lstat(dir_.Join("alias").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));

  // A file with a second hard link is written in place, so both names see the change.
  WriteFileText(dir_.Join("h1"), "one");
  ASSERT_EQ(link(dir_.Join("h1").c_str(), dir_.Join("h2").c_str()), 0);
  ASSERT_TRUE(Call("write_file", json::Value::object({{"path", "h1"}, {"content", "two"}})));
  // Renaming a new file over h1 would have left h2 on the old inode, still reading "one".
  EXPECT_EQ(ReadText(dir_.Join("h2")), "two");
}

TEST_F(FileToolsTest, AFailedWriteLeavesTheOldFileWhole) {
  std::string path = dir_.Join("precious");
  std::string original(4096, 'p');
  WriteFileText(path, original);
  // A file-size limit makes the write fail half-way (as a full disk would).
  struct sigaction ign {}, old_action {};
  // By default SIGXFSZ ends the process. Ignored, it lets the write return the "file too large"
  // error that is checked below.
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &old_action);
  struct rlimit old_limit {};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit small = old_limit;
  // 8192 lies between the 4096 bytes of the old file and the 20000 of the new one, so the write
  // starts and then fails part of the way through.
  small.rlim_cur = 8192;
  setrlimit(RLIMIT_FSIZE, &small);
  std::string bigger(20000, 'n');
  auto w = Call("write_file", json::Value::object({{"path", "precious"}, {"content", bigger}}));
  auto e = Call("edit", json::Value::object({{"path", "precious"}, {"old", original}, {"new", bigger}}));
  // The limit and the signal action belong to the whole process, so both are restored before any
  // assertion can return and pass them on to later tests.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().message(), StartsWith("write " + path + ": file too large"));
  ASSERT_FALSE(e);
  EXPECT_EQ(ReadText(path), original);
  // The partly written temporary file must be removed on failure as well.
  EXPECT_EQ(Out("glob", json::Value::object({{"pattern", ".precious*"}})), "(no files match)");
}

// Permissions bind only a user without privilege; as root these cases cannot arise.
TEST_F(FileToolsTest, PermissionsAsAnOrdinaryUser) {
  if (geteuid() == 0) GTEST_SKIP() << "root is not bound by file modes";
  // A directory closed to writing: the file is written in place.
  ASSERT_EQ(mkdir(dir_.Join("locked").c_str(), 0755), 0);
  WriteFileText(dir_.Join("locked/f"), "old");
  struct stat before {};
  ASSERT_EQ(stat(dir_.Join("locked/f").c_str(), &before), 0);
  // Mode 0555 prevents creating a temporary file beside the target, so replacing it by rename is
  // impossible and the write has to go into the existing file.
  ASSERT_EQ(chmod(dir_.Join("locked").c_str(), 0555), 0);
  auto w = Call("write_file", json::Value::object({{"path", "locked/f"}, {"content", "new"}}));
  // Write access returns before w is checked; an early return would otherwise leave a directory
  // whose entries cannot be removed.
  ASSERT_EQ(chmod(dir_.Join("locked").c_str(), 0755), 0);
  ASSERT_TRUE(w) << w.error().message();
  struct stat after {};
  ASSERT_EQ(stat(dir_.Join("locked/f").c_str(), &after), 0);
  // The same inode number shows that the file was not replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadText(dir_.Join("locked/f")), "new");

  // A file whose mode forbids writing is refused, not replaced.
  WriteFileText(dir_.Join("ro"), "keep");
  // The directory itself is writable, so a rename would succeed in spite of mode 0444. The refusal
  // shows that the file's own mode is respected.
  ASSERT_EQ(chmod(dir_.Join("ro").c_str(), 0444), 0);
  EXPECT_EQ(Err("write_file", json::Value::object({{"path", "ro"}, {"content", "x"}})),
            "open " + dir_.Join("ro") + ": permission denied");
  EXPECT_EQ(ReadText(dir_.Join("ro")), "keep");

  // An unreadable file: read_file says so, grep passes it over.
  WriteFileText(dir_.Join("secret"), "needle");
  ASSERT_EQ(chmod(dir_.Join("secret").c_str(), 0), 0);
  EXPECT_EQ(Err("read_file", Read("secret")), "open " + dir_.Join("secret") + ": permission denied");
  EXPECT_EQ(Out("grep", json::Value::object({{"pattern", "needle"}})), "(no matches)");
}

TEST_F(FileToolsTest, WriteToDevicesAndFIFOsInPlace) {
  EXPECT_EQ(Out("write_file", json::Value::object({{"path", "/dev/null"}, {"content", "gone"}})),
            "wrote 4 bytes to /dev/null");
  std::string fifo = dir_.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  // Opening either end of a FIFO waits for the other, so the reader needs its own thread, started
  // before the write.
  std::thread reader([&] { got = ReadText(fifo); });
  auto r = Call("write_file", json::Value::object({{"path", "fifo"}, {"content", "through"}}));
  // Joining comes before the assertions: it makes got readable without a race, and destroying a
  // thread that is still joinable would end the process.
  reader.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(got, "through");

  // With no reader the write waits only until the call's deadline.
  using namespace std::chrono_literals;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  auto late = Call("write_file", json::Value::object({{"path", "fifo"}, {"content", "x"}}), ctx);
  ASSERT_FALSE(late);
  // The text names the 10 s tool limit although this context expires after 100 ms, so the message
  // is not computed from the deadline.
  EXPECT_EQ(late.error().message(), "write_file: killed after the 10 s tool limit");
}

TEST_F(FileToolsTest, EditReplacesOneExactOccurrence) {
  std::string path = dir_.Join("e.txt");
  WriteFileText(path, "alpha beta\r\ngamma beta\n");
  // Goes through Err, so a refusal gives the bare message and a success gives the output after an
  // OK prefix.
  auto edit = [&](const std::string& p, const std::string& o, const std::string& n) {
    return Err("edit", json::Value::object({{"path", p}, {"old", o}, {"new", n}}));
  };
  EXPECT_EQ(edit("e.txt", "beta", "x"), "edit: old string is not unique in e.txt");
  EXPECT_EQ(ReadText(path), "alpha beta\r\ngamma beta\n");
  EXPECT_EQ(edit("e.txt", "delta", "x"), "edit: old string not found in e.txt");
  EXPECT_EQ(edit("e.txt", "", "x"), "edit: old string is empty");
  // The missing file is reported although old is empty as well, so the file is opened before old
  // is examined.
  EXPECT_EQ(edit("nope.txt", "", "x"), "open " + dir_.Join("nope.txt") + ": no such file or directory");
  // An empty path resolves to the working directory itself, which then fails as a directory.
  EXPECT_EQ(edit("", "a", "b"), "read " + dir_.path() + ": is a directory");
  // Matching is byte for byte: with the carriage return included only the first beta fits, so a
  // string that was ambiguous above becomes unique.
  EXPECT_EQ(edit("e.txt", "beta\r\n", "BETA\n"), "OK: edited " + path);
  EXPECT_EQ(ReadText(path), "alpha BETA\ngamma beta\n");
  // Occurrences do not overlap: "aa" occurs once in "aaa".
  WriteFileText(path, "aaa");
  // The search resumes after a match: "aa" matches at offset 0, only one "a" is left from offset
  // 2, and the result is "ba".
  EXPECT_EQ(edit("e.txt", "aa", "b"), "OK: edited " + path);
  EXPECT_EQ(ReadText(path), "ba");
}

TEST_F(FileToolsTest, DeleteFileRemovesOneFile) {
  auto del = [&](const std::string& p) { return Err("delete_file", json::Value::object({{"path", p}})); };
  // None of these names exists, yet the answer is about the characters and not a missing file, so
  // the check comes before the lookup. A lone closing bracket is enough to be refused.
  for (const char* p : {"*.go", "a?", "[ab]", "{a,b}", "x]"}) {
    EXPECT_EQ(del(p), std::string("delete_file: refusing path with glob/wildcard characters: \"") +
                          p + "\"");
  }
  EXPECT_EQ(del(""), "delete_file: path is empty");
  ASSERT_EQ(mkdir(dir_.Join("d").c_str(), 0755), 0);
  EXPECT_EQ(del("d"), "delete_file: d is a directory; delete_file only removes files");
  EXPECT_EQ(del("missing"), "stat " + dir_.Join("missing") + ": no such file or directory");
  WriteFileText(dir_.Join("target"), "t");
  ASSERT_EQ(symlink("target", dir_.Join("link").c_str()), 0);
  // Only the link goes; following it would have deleted the target.
  EXPECT_EQ(del("link"), "OK: deleted link");
  EXPECT_EQ(ReadText(dir_.Join("target")), "t");
  EXPECT_EQ(del("target"), "OK: deleted target");
  EXPECT_NE(access(dir_.Join("target").c_str(), F_OK), 0);
}

TEST(FileHelpersTest, LinesBinaryAndDisplayPaths) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(splitLines("a\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(splitLines("a\n\nb"), (V{"a", "", "b"}));
  // Empty lines at the end are dropped, so newlines alone give no lines. A line holding just a
  // carriage return is not empty and survives, as the last case shows.
  EXPECT_EQ(splitLines("\n\n"), V{});
  EXPECT_EQ(splitLines(""), V{});
  EXPECT_EQ(splitLines("a\r\n\r\n"), (V{"a\r", "\r"}));

  // Only the first 8192 bytes are searched for a zero byte: one at index 8192 goes unnoticed, one
  // at index 8191 marks the file as binary.
  EXPECT_FALSE(isBinary(std::string(8192, 'a') + std::string(1, '\0')));
  EXPECT_TRUE(isBinary(std::string(8191, 'a') + std::string(1, '\0')));
  EXPECT_FALSE(isBinary(""));

  EXPECT_EQ(displayPath("/w", "/w/a/b.go"), "a/b.go");
  EXPECT_EQ(displayPath("/w/", "/w/a"), "a");
  EXPECT_EQ(displayPath("/w", "/w"), ".");
  // The prefix has to end at a path separator, so /wx is not taken to lie inside /w.
  EXPECT_EQ(displayPath("/w", "/wx/a"), "/wx/a");
  EXPECT_EQ(displayPath("/w/sub", "/w/a"), "/w/a");
  EXPECT_EQ(displayPath("/", "/etc/x"), "etc/x");

  EXPECT_EQ(cutMatchLine("short"), "short");
  std::string longline(1500, 'z');
  EXPECT_EQ(cutMatchLine(longline), std::string(1000, 'z') + "…(line cut at 1000 of 1500 bytes)");
  // A cut never splits a character.
  std::string accents = std::string(999, 'a') + "é" + std::string(600, 'b');
  // The accented letter fills bytes 999 and 1000, so cutting at 1000 would halve it and the cut
  // moves back to 999. The total is 999 + 2 + 600 = 1601 bytes.
  EXPECT_EQ(cutMatchLine(accents), std::string(999, 'a') + "…(line cut at 999 of 1601 bytes)");
}

// Has no executor: ReadFileBytes is called directly with a context, a working directory, a path, a
// byte limit and a list of session names.
class FileReadRequestTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(FileReadRequestTest, ReadsWithinTheLimitUnderTheGuards) {
  Context ctx = Context::Background();
  EXPECT_EQ(ReadFileBytes(ctx, "", "x", 10, {}).error().message(),
            "file read: cwd is empty — the server must supply the working directory per call");
  EXPECT_EQ(ReadFileBytes(ctx, "relative/dir", "x", 10, {}).error().message(),
            "file read: cwd \"relative/dir\" is not an absolute path");
  EXPECT_EQ(ReadFileBytes(ctx, "/w", "", 10, {}).error().message(), "file read: path is empty");

  std::string checkout = dir_.path();
  std::string cwd = checkout + "/.kiv/wt/s6";
  // The working directory lies in the s6 tree and the path in the s5 tree, and the read is refused
  // by path alone, as neither directory exists. Once s5 is in the list the refusal goes away and
  // the same path fails merely as missing.
  auto foreign = ReadFileBytes(ctx, cwd, checkout + "/.kiv/wt/s5/img.png", 100, {});
  ASSERT_FALSE(foreign);
  EXPECT_THAT(foreign.error().message(), StartsWith("file read: Refused: read_file references '"));
  auto dead = ReadFileBytes(ctx, cwd, checkout + "/.kiv/wt/s5/img.png", 100, {"s5"});
  ASSERT_FALSE(dead);
  EXPECT_THAT(dead.error().message(), EndsWith("no such file or directory"));
  auto backup = ReadFileBytes(ctx, "/w", "/tmp/x.bak", 100, {});
  ASSERT_FALSE(backup);
  EXPECT_THAT(backup.error().message(), StartsWith("file read: This call names `/tmp/x.bak`"));

  std::string big(2000000, 'b');
  WriteFileText(dir_.Join("big"), big);
  auto over = ReadFileBytes(ctx, checkout, "big", 1048576, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), dir_.Join("big") + " is 2000000 bytes, over the 1048576 byte limit");
  // The limit is inclusive: a file of exactly 2000000 bytes passes, and an empty file passes a
  // limit of 0.
  EXPECT_EQ(*ReadFileBytes(ctx, checkout, "big", 2000000, {}), big);
  WriteFileText(dir_.Join("empty"), "");
  EXPECT_EQ(*ReadFileBytes(ctx, checkout, "empty", 0, {}), "");
  EXPECT_EQ(ReadFileBytes(ctx, checkout, "/dev/zero", 100, {}).error().message(),
            "file read: /dev/zero is a character device, not a regular file; file read reads "
            "regular files only");
  EXPECT_EQ(ReadFileBytes(ctx, checkout, "missing", 100, {}).error().message(),
            "stat " + dir_.Join("missing") + ": no such file or directory");

  ScopedEnv env;
  // Must be set before the scratch calls below, which then keep their directory inside this test's
  // own temporary one.
  env.Set("XDG_RUNTIME_DIR", dir_.Join("run"));
  Context s9 = WithSessionID(ctx, 9);
  ASSERT_TRUE(SessionScratchEnv(9));
  WriteFileText(scratchDirForSession(9) + "/shot.png", "PNG");
  // The literal $TMPDIR stands for the scratch directory of the session in the context, here 9.
  EXPECT_EQ(*ReadFileBytes(s9, checkout, "$TMPDIR/shot.png", 100, {}), "PNG");
}

}  // namespace
}  // namespace kiv::toolhost
