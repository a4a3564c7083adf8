// Confinement of a file name to a checkout: the one check for every file the program reads from,
// or writes into, a checkout on behalf of a name it was given (a project's context files, an
// upload into a session's tree).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::kivlayout {

// The real path of name inside checkout, or why it is refused. name is joined to checkout and
// cleaned (a leading "/" does not make it absolute); the join must stay at or below checkout, and
// so must its real path once symbolic links are followed, compared with the checkout's real path.
// A name that does not exist yet is resolved through its longest existing ancestor, so the
// answer also serves a file about to be created; a dangling link on the way is refused.
// The checkout itself must exist.
kiv::Result<std::string> ConfineToCheckout(std::string_view checkout, std::string_view name);

// Opens name inside checkout for reading: read-only, close-on-exec, not blocking (a FIFO is not
// opened for reading at all: only a regular file is). The name is judged as ConfineToCheckout
// judges it, and then the file the kernel opened must lie exactly there, so a link swapped in
// between the judgement and the open is caught. The caller owns the descriptor.
kiv::Result<int> OpenConfined(std::string_view checkout, std::string_view name);

// Where an absolute path really leads: each element in turn, a symbolic link replaced by what it
// names (a dangling one too, so a file about to be created through it is found where it would
// land), "." and ".." taken as the kernel takes them after the links before them. What does not
// exist is kept as written. Past 40 links (a loop) the rest is kept as written too. A relative
// path comes back cleaned and unresolved.
std::string ResolveLinks(std::string_view path);

}  // namespace kiv::kivlayout
