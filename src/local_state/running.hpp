#pragma once
// Whether a program is running from the game directory, however it was
// started: a script that executes a program of the build, an interpreter
// reading the build's files, a compatibility layer mapping its libraries.

#include <filesystem>
#include <string>
#include <vector>

namespace launcher::install {

// The real paths an install into `dir` writes through: `dir` itself, and
// the target of each symbolic link met walking it (a player's link to a
// directory on another disk); the targets are not walked in turn. Empty
// when `dir` cannot be resolved.
std::vector<std::string> reach_of(const std::filesystem::path& dir);

// Whether a process of this user other than the caller runs from below one
// of `reach`: its executable, a file it has mapped or a regular file it
// holds open lies there. A working directory alone does not count, and a
// process whose entries in /proc cannot be read is passed over.
bool runs_from(const std::vector<std::string>& reach);

}  // namespace launcher::install
