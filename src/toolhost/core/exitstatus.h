// Whether a shell script's final statement masks the exit status of the work before it
// ('make; echo done', 'make || true'): such a status says nothing about the check.
#pragma once

#include <string>
#include <vector>

namespace kiv::toolhost {

// For a job's argument vector [sh|bash|dash|ksh|zsh, "-c", script, ...]: the name of the script's
// masking final command (as "echo"), or empty.
std::string MaskedJobFinalStatement(const std::vector<std::string>& argv);

}  // namespace kiv::toolhost
