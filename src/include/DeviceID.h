#ifndef ORVEX_DEVICE_ID_H
#define ORVEX_DEVICE_ID_H

#include <cstdint>
#include <string>
#include <vector>

#include "OrvexExport.h"

namespace storage {

// Device key of a table-model row: the table name, then the tag values in column order.
// The base behaves as an identifier without segments.
class ORVEX_EXPORT IDeviceID {
public:
    virtual ~IDeviceID() = default;
    virtual std::string get_table_name() const { return std::string(); }
    virtual int32_t segment_num() const { return 0; }
    virtual const std::vector<std::string>& get_segments() const { return empty_segments_; }
    virtual std::string get_device_name() const { return std::string(); }
    virtual bool operator<(const IDeviceID& /*other*/) const { return false; }
    virtual bool operator==(const IDeviceID& /*other*/) const { return false; }
    virtual bool operator!=(const IDeviceID& /*other*/) const { return false; }

protected:
    IDeviceID() = default;

private:
    std::vector<std::string> empty_segments_;
};

// Immutable after construction, so it may be read from several threads. Trailing empty
// segments are dropped: the last stored segment, if any, is not empty.
class ORVEX_EXPORT StringArrayDeviceID : public IDeviceID {
public:
    explicit StringArrayDeviceID(const std::vector<std::string>& segments);
    ~StringArrayDeviceID() override = default;

    std::string get_table_name() const override;
    int32_t segment_num() const override;
    const std::vector<std::string>& get_segments() const override { return segments_; }
    // Segments joined with ".", empty segments included.
    std::string get_device_name() const override;
    // The other side is read only through its get_segments, so any implementation compares.
    bool operator<(const IDeviceID& other) const override;
    bool operator==(const IDeviceID& other) const override;
    bool operator!=(const IDeviceID& other) const override;

private:
    static std::vector<std::string> formalize(const std::vector<std::string>& segments);

    const std::vector<std::string> segments_;
};

}  // namespace storage

#endif  // ORVEX_DEVICE_ID_H
