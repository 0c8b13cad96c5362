#include "model/ValueArray.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "OrvexDate.h"

namespace orvex {

namespace {

template <typename T>
void* allocateZeroed(size_t cells) {
    return new T[cells]();
}

template <typename T>
void* copyCells(const void* src, size_t cells) {
    // Default-initialised: every cell is written by the copy below.
    T* dst = new T[cells];
    try {
        std::copy_n(static_cast<const T*>(src), cells, dst);
    } catch (...) {
        delete[] dst;
        throw;
    }
    return dst;
}

}  // namespace

void* allocateValueArray(StorageKind kind, size_t cells) {
    switch (kind) {
        case StorageKind::Boolean:
            return allocateZeroed<bool>(cells);
        case StorageKind::Int32:
            return allocateZeroed<int32_t>(cells);
        case StorageKind::Int64:
            return allocateZeroed<int64_t>(cells);
        case StorageKind::Float:
            return allocateZeroed<float>(cells);
        case StorageKind::Double:
            return allocateZeroed<double>(cells);
        case StorageKind::ByteString:
            return allocateZeroed<std::string>(cells);
        case StorageKind::Date:
            return allocateZeroed<OrvexDate>(cells);
        case StorageKind::None:
            break;
    }
    return nullptr;
}

void* copyValueArray(StorageKind kind, const void* src, size_t cells) {
    switch (kind) {
        case StorageKind::Boolean:
            return copyCells<bool>(src, cells);
        case StorageKind::Int32:
            return copyCells<int32_t>(src, cells);
        case StorageKind::Int64:
            return copyCells<int64_t>(src, cells);
        case StorageKind::Float:
            return copyCells<float>(src, cells);
        case StorageKind::Double:
            return copyCells<double>(src, cells);
        case StorageKind::ByteString:
            return copyCells<std::string>(src, cells);
        case StorageKind::Date:
            return copyCells<OrvexDate>(src, cells);
        case StorageKind::None:
            break;
    }
    return nullptr;
}

void releaseValueArray(StorageKind kind, void* array) noexcept {
    switch (kind) {
        case StorageKind::Boolean:
            delete[] static_cast<bool*>(array);
            break;
        case StorageKind::Int32:
            delete[] static_cast<int32_t*>(array);
            break;
        case StorageKind::Int64:
            delete[] static_cast<int64_t*>(array);
            break;
        case StorageKind::Float:
            delete[] static_cast<float*>(array);
            break;
        case StorageKind::Double:
            delete[] static_cast<double*>(array);
            break;
        case StorageKind::ByteString:
            delete[] static_cast<std::string*>(array);
            break;
        case StorageKind::Date:
            delete[] static_cast<OrvexDate*>(array);
            break;
        case StorageKind::None:
            break;
    }
}

size_t valueCellSize(StorageKind kind) {
    switch (kind) {
        case StorageKind::Boolean:
            return sizeof(bool);
        case StorageKind::Int32:
            return sizeof(int32_t);
        case StorageKind::Int64:
            return sizeof(int64_t);
        case StorageKind::Float:
            return sizeof(float);
        case StorageKind::Double:
            return sizeof(double);
        case StorageKind::ByteString:
            return sizeof(std::string);
        case StorageKind::Date:
            return sizeof(OrvexDate);
        case StorageKind::None:
            break;
    }
    return 0;
}

}  // namespace orvex
