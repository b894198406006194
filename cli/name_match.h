// Matching file names against a file-name pattern.
#ifndef HALDRIX_CLI_NAME_MATCH_H_
#define HALDRIX_CLI_NAME_MATCH_H_

#include <string>

namespace haldrix {

/// True if `name` matches `pattern`, ignoring the case of a to z: "*" stands
/// for any run of bytes, "?" for exactly one, every other byte for itself;
/// a pattern ending in ".*" also matches names without a dot, so "*.*" matches all.
bool name_matches(const std::string& pattern, const std::string& name);

}  // namespace haldrix

#endif  // HALDRIX_CLI_NAME_MATCH_H_
