// What the consumer's shared library offers: an upgrade of bytes in memory.
#ifndef HALDRIX_CONSUMER_UPGRADER_H_
#define HALDRIX_CONSUMER_UPGRADER_H_

#include <cstddef>
#include <cstdint>

/// Upgrades the Screen Object in bytes[0, size) in place through the
/// installed library; true if it was converted.
extern "C" __attribute__((visibility("default"))) bool consumer_upgrade(std::uint8_t* bytes, std::size_t size);

#endif  // HALDRIX_CONSUMER_UPGRADER_H_
