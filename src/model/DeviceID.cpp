/*
 * Holds a device id as a list of name segments, with trailing empty segments dropped, so ids that
 * differ only by such padding hold equal lists. The first segment reads as the table name, the
 * dotted join of all segments as the device name, and ordering goes segment by segment.
 */
#include "DeviceID.h"

namespace storage {

StringArrayDeviceID::StringArrayDeviceID(const std::vector<std::string>& segments)
    : segments_(formalize(segments)) {}

// Only trailing empties are cut: {"t", "", "d", ""} becomes {"t", "", "d"}, and a list of empties
// becomes empty.
std::vector<std::string> StringArrayDeviceID::formalize(const std::vector<std::string>& segments) {
    size_t keep = segments.size();
    while (keep > 0 && segments[keep - 1].empty()) {
        --keep;
    }
    return std::vector<std::string>(segments.begin(),
                                    segments.begin() + static_cast<std::ptrdiff_t>(keep));
}

std::string StringArrayDeviceID::get_table_name() const {
    return segments_.empty() ? std::string() : segments_.front();
}

int32_t StringArrayDeviceID::segment_num() const { return static_cast<int32_t>(segments_.size()); }

// Empty middle segments keep their place: {"t", "", "d"} gives "t..d".
std::string StringArrayDeviceID::get_device_name() const {
    if (segments_.empty()) {
        return std::string();
    }
    std::string name = segments_.front();
    for (size_t i = 1; i < segments_.size(); ++i) {
        name += '.';
        name += segments_[i];
    }
    return name;
}

bool StringArrayDeviceID::operator<(const IDeviceID& other) const {
    // std::string compares through char_traits<char>, whose ordering is that of unsigned
    // bytes, and a proper prefix is less.
    const std::vector<std::string>& theirs = other.get_segments();
    size_t i = 0;
    for (;; ++i) {
        if (i == segments_.size()) {
            // Own segments ran out first: this id is less only if the other has more, so equal
            // lists are not less.
            return i < theirs.size();
        }
        if (i == theirs.size()) {
            return false;
        }
        int c = segments_[i].compare(theirs[i]);
        if (c != 0) {
            return c < 0;
        }
    }
}

bool StringArrayDeviceID::operator==(const IDeviceID& other) const {
    return segments_ == other.get_segments();
}

bool StringArrayDeviceID::operator!=(const IDeviceID& other) const { return !(*this == other); }

}  // namespace storage
