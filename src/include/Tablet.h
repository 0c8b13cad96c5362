#ifndef ORVEX_TABLET_H
#define ORVEX_TABLET_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "BitMap.h"
#include "DataTypes.h"
#include "DeviceID.h"
#include "OrvexDate.h"
#include "OrvexExport.h"

namespace orvex {

class FillRecord;
struct TabletCallNames;

// The value types a tablet cell is written from (Tablet::addValue).
template <typename T>
constexpr bool kTabletValueType =
    std::is_same_v<T, bool> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> ||
    std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, std::string> ||
    std::is_same_v<T, OrvexDate>;

}  // namespace orvex

// A column-oriented batch of rows of one device (tree model) or one table (table model).
//
// Ownership: the tablet allocates one value array per column in `values`, maxRowNumber cells
// of the column's storage kind, zero-initialised (false, 0, empty string, unset date), and
// records each allocation by address with the kind it was made with. On release it frees the
// arrays `values` holds at that moment, each once, wherever a caller moved them among the
// columns: a recorded array by its recorded kind (so a caller who changes a column's type in
// `schemas` cannot make it free or read an array as the wrong kind), an array a caller stored
// there itself by its column's current type. An array a caller took out of `values` is the
// caller's to release.
//
// Members are public: callers mark nulls through `bitMaps`, the C interface reads
// maxRowNumber and sets rowSize. Encoders check these members for consistency before use.
//
// Rows in use are rows 0 to rowSize - 1, all of them sent. No unfilled cell is ever sent as
// a value: the tablet records what addTimestamp and addValue filled since its creation or
// last reset(), and an insert (through checkConsistency) refuses, with OrvexException naming
// the row, and the column, and sending nothing:
//  - once addTimestamp has been used, a row below rowSize it never gave a time (a skipped
//    row index: it would be stored at time 0, or at the time left from before reset());
//  - once addValue has written a cell of a column, a cell of that column in a row below
//    rowSize that addValue did not write and bitMaps does not mark null.
// Filling through the public members (writing `timestamps` or a value array directly,
// setting rowSize) cannot be checked: the tablet does not see such writes. So times are
// checked only when addTimestamp was used for them, and a column only when addValue was;
// a tablet filled wholly through the members is sent as it stands, exactly as before.
// Mixing the two ways within the times, or within one column (addValue for some rows of
// a column, direct writes for others), makes the rows written directly count as unfilled
// and refused: fill each part one way. reset() starts the record anew; setting rowSize to 0
// directly does not.
//
// The record costs a compare per setter call for rows filled in order, and the check of an
// insert is then a compare per column (once it passed, a compare for the whole tablet until
// the next fill).
//
// Not thread-safe: one thread at a time, the const checkConsistency included (it updates the
// record).
class ORVEX_EXPORT Tablet {
public:
    struct WithoutValueColumnsTag {};

    Tablet();
    Tablet(const std::string& deviceId,
           const std::vector<std::pair<std::string, TSDataType::TSDataType>>& schemas,
           int maxRowNumber);
    Tablet(const std::string& deviceId,
           const std::vector<std::pair<std::string, TSDataType::TSDataType>>& schemas,
           const std::vector<ColumnCategory>& columnTypes, size_t maxRowNumber,
           bool isAligned = false);

    // Everything but the value arrays: every entry of `values` is null. Public (not private)
    // because the C interface builds its tablets in two steps with this and createColumns.
    Tablet(const std::string& deviceId,
           const std::vector<std::pair<std::string, TSDataType::TSDataType>>& schemas,
           const std::vector<ColumnCategory>& columnTypes, size_t maxRowNumber, bool isAligned,
           WithoutValueColumnsTag);

    static std::shared_ptr<Tablet> createWithoutValueColumns(
        const std::string& deviceId,
        const std::vector<std::pair<std::string, TSDataType::TSDataType>>& schemas,
        const std::vector<ColumnCategory>& columnTypes, size_t maxRowNumber, bool isAligned);

    // Deep copies of every cell of the capacity. A capacity above INT32_MAX cells throws
    // std::length_error. Assignment copies first and then swaps, so it is all-or-nothing.
    Tablet(const Tablet& other);
    Tablet& operator=(const Tablet& other);
    // A moved-from tablet is an empty tablet.
    Tablet(Tablet&& other) noexcept;
    Tablet& operator=(Tablet&& other) noexcept;
    ~Tablet();

    void swap(Tablet& other) noexcept;

    // Opens row rowIndex: sets its time and raises rowSize to at least rowIndex + 1. Call it
    // before addValue (or a null mark) for that row: addValue on a row at or beyond rowSize
    // raises std::out_of_range "... rowIndex >= rowSize ...". Rows may be opened in any
    // order; the insert calls sort an unsorted tablet by time. Every row below the highest
    // one opened is in use and needs a time of its own (see the class comment). The
    // timestamp is in the server's time precision: milliseconds since the epoch unless the
    // server is set to another precision. rowIndex at or beyond maxRowNumber raises
    // std::out_of_range.
    void addTimestamp(size_t rowIndex, int64_t timestamp);

    // Stores a value of one of the seven cell value types: bool, int32_t, int64_t, float,
    // double, std::string (also from a character pointer or literal) and OrvexDate. It is
    // converted by safe_cast: stored as is into a column of its own type, widened from
    // int32_t to INT64, FLOAT and DOUBLE, from int64_t and float to DOUBLE; any other pair
    // raises UnSupportedDataTypeException. Any other value type does not compile (convert
    // it first: int64_t(x) for a long long, size_t or unsigned). Never touches the null
    // mask: mark a null cell in bitMaps[column]; once a column took a value this way, every
    // cell of it in a row in use needs a value or a null mark before an insert.
    // REQUIRES: addTimestamp opened the row.
    template <typename T>
    void addValue(size_t schemaId, size_t rowIndex, const T& value) {
        if constexpr (std::is_convertible_v<const T&, const char*>) {
            addValue(schemaId, rowIndex, static_cast<const char*>(value));
        } else {
            static_assert(orvex::kTabletValueType<T>,
                          "Tablet::addValue takes bool, int32_t, int64_t, float, double, "
                          "std::string, const char* or OrvexDate: convert the value to the "
                          "column's type first, e.g. int64_t(x) for a long long, size_t or "
                          "unsigned, int32_t(x) for a short or char");
            storeValue<T>(schemaId, rowIndex, value);
        }
    }
    // The column named schemaName; SchemaNotFoundException "Schema <name> not found." followed
    // by the tablet's deviceId and its first column names when there is none.
    template <typename T>
    void addValue(const std::string& schemaName, size_t rowIndex, const T& value) {
        addValue(schemaIndexOf(schemaName), rowIndex, value);
    }
    // A NUL-terminated text; a null pointer raises OrvexException.
    void addValue(size_t schemaId, size_t rowIndex, const char* value);
    void addValue(const std::string& schemaName, size_t rowIndex, const char* value);

    void reset();
    // For a tablet filled through addTimestamp, addValue and bitMaps alone (the C interface's
    // tablets): from now on, through reset() too, every row in use needs a time given by
    // addTimestamp and every cell a value given by addValue or a null mark, also in a column
    // that addValue never reached.
    void requireSetterFilling();
    // The calls the refusals of the fill check and of addValue name (C++ names by default).
    // REQUIRES: `names` outlives this tablet and its copies (a static table).
    void setCallNames(const orvex::TabletCallNames& names) { calls_ = &names; }
    void setAligned(bool aligned) { isAligned = aligned; }

    // Address of a cell of a row in use, stepped by the given type's storage kind. The type
    // must be the column's own.
    void* getValue(size_t schemaId, size_t rowIndex, TSDataType::TSDataType dataType) const;

    // Device key of a row: deviceId followed by the row's TAG cells.
    std::shared_ptr<storage::IDeviceID> getDeviceID(int rowIndex) const;

    size_t getTimeBytesSize() const;
    size_t getValueByteSize() const;

    // Allocates an array for `type` with maxRowNumber cells, copies that many cells of *src
    // into it and stores it in *dest. Does nothing for a type of no storage kind or a null
    // source; a negative count throws std::length_error.
    static void deepCopyTabletColValue(void* const* src, void** dest, TSDataType::TSDataType type,
                                       int maxRowNumber);

    // Creates the value arrays that are still missing. Public (not private) for the C
    // interface, which builds its tablets with the WithoutValueColumnsTag constructor first.
    // Throws UnSupportedDataTypeException for a type of no storage kind, releasing what it
    // made in this call.
    void createColumns();
    void deleteColumns();

    // Throws OrvexException when the public members disagree (rowSize beyond maxRowNumber or
    // the arrays, a column without value array or bitmap, a bitmap too short, a column whose
    // type no longer matches its array) or when a row in use is unfilled (see the class
    // comment). The encoders and the sort of the insert calls call this before reading any
    // cell. Once it passed, the rows in use count as filled in the tablet's record, so that
    // reordering them keeps them so.
    void checkConsistency() const;
    // The part of checkConsistency that concerns rows only: rowSize within maxRowNumber and
    // within `timestamps`.
    void checkRowBounds() const;

    std::string deviceId;
    std::vector<std::pair<std::string, TSDataType::TSDataType>> schemas;
    std::map<std::string, size_t> schemaNameIndex;
    std::vector<ColumnCategory> columnTypes;
    std::vector<int64_t> timestamps;
    std::vector<void*> values;
    std::vector<BitMap> bitMaps;
    size_t rowSize;
    size_t maxRowNumber;
    bool isAligned;
    std::vector<int> tagColumnIndexes;

private:
    friend class SessionUtils;

    // checkConsistency without the check of unfilled rows (getValueByteSize needs no more).
    void checkStructure() const;
    void checkFilled() const;
    // The refusal of an unfilled row: its time when column is schemas.size(), else its cell
    // in that column.
    [[noreturn]] void throwUnfilled(size_t row, size_t column) const;

    // Numbers by value (in a register), strings and dates by reference.
    template <typename T>
    using ValueArg = std::conditional_t<std::is_arithmetic_v<T>, T, const T&>;
    // addValue's work, instantiated for the seven value types only. The fast path stores into
    // the column's own array; anything else goes to storeChecked, which also raises every
    // refusal in the documented order.
    template <typename T>
    void storeValue(size_t schemaId, size_t rowIndex, ValueArg<T> value);
    size_t schemaIndexOf(const std::string& schemaName) const;

    // A value array as the tablet allocated it.
    struct ArrayInfo {
        void* data = nullptr;
        orvex::StorageKind kind = orvex::StorageKind::None;
        size_t cells = 0;
        // The column type the array was checked against when recorded: while the column still
        // has it, the array fits the column without a new check.
        int32_t code = -1;
    };

    // The array that `values[i]` currently points at. One this tablet allocated carries its
    // recorded kind and cell count; one a caller stored there itself (for instance through
    // deepCopyTabletColValue) is taken at the column's type and maxRowNumber cells.
    ArrayInfo currentArray(size_t i) const;
    // The column's array, checked to exist and to match the column's current type.
    ArrayInfo checkedArray(size_t schemaId) const;
    // The record of `data`, looked for first at index `hint` (where a column's own array is
    // recorded) and then among all; null when the tablet did not allocate it.
    const ArrayInfo* findOwned(const void* data, size_t hint) const;
    // Records an array made for column i at index i, moving a record found there to the end.
    void record(size_t i, const ArrayInfo& info);
    // addValue past the fast path: resolves the column's array as checkedArray does.
    template <typename T>
    void storeChecked(size_t schemaId, size_t rowIndex, ValueArg<T> value);
    [[noreturn]] void throwSchemaNotFound(const std::string& schemaName) const;
    // Copies column `from` of src, all cells of its array, into column `to`, which has none.
    void copyColumnFrom(size_t to, const Tablet& src, size_t from);
    // Releases the array in values[i] and nulls the entry, unless `released` shows that an
    // earlier column held the same array (then only the entry is nulled). Throws
    // UnSupportedDataTypeException, leaving the entry, for a caller's array under a column type
    // of no storage kind.
    void releaseColumn(size_t i, std::unordered_set<const void*>& released);
    // Releases every array this tablet recorded, wherever it is (unwinding a failed copy).
    void releaseRecorded() noexcept;

    // Every array this tablet allocated and has not released; the array made for column i is
    // recorded at index i (addValue's fast path), others after the columns. Entries with a
    // null `data` are free. An array no longer in `values` belongs to the caller once the
    // tablet releases its columns.
    std::vector<ArrayInfo> owned_;
    // Null: the C++ names.
    const orvex::TabletCallNames* calls_ = nullptr;
    // What the setters filled; null only in a default-constructed or moved-from tablet.
    // Changed by the const checkConsistency (it settles the record, see there).
    std::unique_ptr<orvex::FillRecord> fill_;
};

#endif  // ORVEX_TABLET_H
