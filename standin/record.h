// The host's value records, read and written field by field in the host's
// own layout (platform.h) and byte order. Every host program here lays out
// and reads records through these, and through nothing else.
#ifndef STANDIN_RECORD_H
#define STANDIN_RECORD_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform.h"

namespace standin {

// Type codes. 2 and 3 are the ones the library uses; the others only give
// the tests values of a wrong type.
enum TypeCode : std::int32_t { kInt = 1, kDouble = 2, kMatrix = 3, kString = 5 };

namespace field {
template <class V> V get(const unsigned char *at)
{
    V v;
    std::memcpy(&v, at, sizeof v);
    return v;
}
template <class V> void put(unsigned char *at, V v) { std::memcpy(at, &v, sizeof v); }
} // namespace field

// Record i of an array of records laid out back to back.
inline unsigned char *record_at(void *records, std::size_t i)
{
    return static_cast<unsigned char *>(records) + i * kRecordSize;
}

inline std::int32_t type_of(const unsigned char *rec)
{
    return field::get<std::int32_t>(rec + kTypeAt);
}
inline void set_type(unsigned char *rec, std::int32_t type)
{
    field::put(rec + kTypeAt, type);
}

// The payload of a double, whatever the record's type code says.
inline double double_of(const unsigned char *rec) { return field::get<double>(rec + kPayloadAt); }

// Makes rec a double value.
inline void set_double(unsigned char *rec, double v)
{
    set_type(rec, kDouble);
    field::put(rec + kPayloadAt, v);
}

// The payload of a matrix: element (r, c) is data[r][c].
struct MatrixField {
    std::int32_t rows, cols;
    double **data;
};

inline MatrixField matrix_of(const unsigned char *rec)
{
    return {field::get<std::int32_t>(rec + kPayloadAt + kRowsAt),
            field::get<std::int32_t>(rec + kPayloadAt + kColsAt),
            field::get<double **>(rec + kPayloadAt + kDataAt)};
}

// Makes rec a matrix value of that shape and row pointers.
inline void set_matrix(unsigned char *rec, std::int32_t rows, std::int32_t cols, double **data)
{
    set_type(rec, kMatrix);
    field::put(rec + kPayloadAt + kRowsAt, rows);
    field::put(rec + kPayloadAt + kColsAt, cols);
    field::put(rec + kPayloadAt + kDataAt, data);
}

} // namespace standin

#endif
