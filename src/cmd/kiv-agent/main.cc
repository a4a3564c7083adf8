#include <string>
#include <vector>

#include "cmd/kiv-agent/entry.h"

int main(int argc, char** argv) { return kiv::cmd::Main(std::vector<std::string>(argv, argv + argc)); }
