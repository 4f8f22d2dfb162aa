// Removing one named file with limits on where it may be: for a file name that came from outside.
#pragma once

#include <string>
#include <vector>

namespace ravel::os {

// The real path of folder (links resolved), without a trailing slash ("/" for the root); empty when it
// cannot be resolved.
std::string RealFolder(const std::string& folder);

// Removes the file at path (an absolute path) when all of these hold: its folder, with links resolved,
// lies inside (or is) one of allowedRoots and inside none of deniedRoots (roots given as RealFolder
// gives them; an empty root is ignored); the file itself is a regular file of the effective user (a link
// is never followed: the name is looked at, and removed, relative to the folder opened once). True when
// it was removed; otherwise *why says which rule refused it or what failed.
bool RemoveFileWithin(const std::string& path, const std::vector<std::string>& allowedRoots,
                      const std::vector<std::string>& deniedRoots, std::string* why);

// True when path is root itself or lies inside it (both without trailing slashes, "/" allowed). Pure.
bool PathWithin(const std::string& path, const std::string& root);

}  // namespace ravel::os
