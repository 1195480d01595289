// Small readers of the block device attributes under /sys/block.
#pragma once

#include <string>

namespace tarq::storage {

// A name under /sys/block: not empty, not "." or "..", no '/'.
bool IsPlainDeviceName(const char *name);

// "/sys/block/<device>/device/<attr>" with surrounding blanks removed
// (sysfs pads vendor and model with spaces and ends them with a line feed).
bool ReadSysBlockAttr(const char *device, const char *attr, std::string *value);

} // namespace tarq::storage
