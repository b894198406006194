// The consumer's shared library: it links the static library into itself,
// as a plugin or a language binding would.
#include "upgrader.h"

#include <haldrix/file_stream.h>
#include <haldrix/memory_stream.h>
#include <haldrix/screen_object.h>

#include <algorithm>
#include <vector>

bool consumer_upgrade(std::uint8_t* bytes, std::size_t size) {
  haldrix::MemoryStream stream(std::vector<std::uint8_t>(bytes, bytes + size));
  if (haldrix::upgrade_screen_object(stream).outcome != haldrix::Outcome::converted) return false;
  std::copy(stream.bytes().begin(), stream.bytes().end(), bytes);
  return true;
}
