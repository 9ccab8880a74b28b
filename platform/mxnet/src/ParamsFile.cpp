// The binary NDArray list of a ".params" file: a 64-bit list magic and a reserved word, the arrays, then
// their names. Each array is either the version 2 record (magic, storage type, 64-bit shape, context,
// type flag, data), the version 1 record (magic, 64-bit shape, context, type flag, data) or the oldest one
// (32-bit shape, context, type flag, data). Everything is little-endian.
#include <cmath>
#include <cstring>

#include "MXNetFiles.h"

namespace quormx {

namespace {

constexpr uint64_t kListMagic = 0x112;
constexpr uint32_t kArrayV1Magic = 0xF993FAC8u;
constexpr uint32_t kArrayV2Magic = 0xF993FAC9u;
constexpr int kFloat32 = 0, kFloat64 = 1, kFloat16 = 2;
constexpr uint64_t kMaxArrays = uint64_t(1) << 20;

// A bounds-checked cursor over memory it does not own. A failed read returns false and leaves the
// position unchanged. Get copies with memcpy because fields in the file need not be aligned, and
// it takes the bytes in the host's own order.
class Reader {
public:
  Reader(const void* bytes, size_t size) : m_p(static_cast<const uint8_t*>(bytes)), m_left(size) {}
  template <class T>
  bool Get(T& value)
  {
    if (m_left < sizeof(T)) return false;
    std::memcpy(&value, m_p, sizeof(T));
    m_p += sizeof(T);
    m_left -= sizeof(T);
    return true;
  }
  bool Take(size_t n, const uint8_t*& out)
  {
    if (m_left < n) return false;
    out = m_p;
    m_p += n;
    m_left -= n;
    return true;
  }
  size_t Left() const { return m_left; }

private:
  const uint8_t* m_p;
  size_t m_left;
};

// Widens a half-precision value exactly. Exponent 0 covers zero and the subnormals, 31 covers
// infinity and NaN, and other values regain their implicit leading bit as 1024. For 0x3E00 the
// exponent is 15 and the mantissa 512, so the result is 1536 * 2^-10 = 1.5.
float HalfToFloat(uint16_t h)
{
  const int sign = h >> 15, exponent = (h >> 10) & 31, mantissa = h & 1023;
  float v;
  if (exponent == 0)
    v = std::ldexp(static_cast<float>(mantissa), -24);
  else if (exponent == 31)
    v = mantissa ? NAN : INFINITY;
  else
    v = std::ldexp(static_cast<float>(mantissa + 1024), exponent - 25);
  return sign ? -v : v;
}

// Reads one record and leaves the reader at the next. The first word decides the layout: either a
// known magic or, in the oldest form, the dimension count itself. The returns use the comma
// operator to set the error and yield false in one expression.
bool ReadArray(Reader& r, NDArrayData& array, std::string& error)
{
  uint32_t head = 0;
  if (!r.Get(head)) return error = "truncated array header", false;
  uint32_t ndim = 0;
  bool wide = true;
  if (head == kArrayV2Magic) {
    int32_t storage = 0;
    if (!r.Get(storage)) return error = "truncated array header", false;
    if (storage != 0) return error = "sparse arrays are not supported", false;
    if (!r.Get(ndim)) return error = "truncated array shape", false;
  } else if (head == kArrayV1Magic) {
    if (!r.Get(ndim)) return error = "truncated array shape", false;
  } else {
    ndim = head;
    wide = false;
  }
  // Also the net for unknown magics, which arrive here as implausibly large dimension counts.
  if (ndim > 8) return error = "array of " + std::to_string(ndim) + " dimensions", false;
  array.shape.assign(ndim, 0);
  uint64_t count = 1;
  for (uint32_t i = 0; i < ndim; ++i) {
    int64_t d = 0;
    if (wide) {
      if (!r.Get(d)) return error = "truncated array shape", false;
    } else {
      uint32_t d32 = 0;
      if (!r.Get(d32)) return error = "truncated array shape", false;
      d = d32;
    }
    // With a side and the running count each at most 2^31, the product stays within 2^62 and
    // cannot wrap. A zero side is allowed and gives an array without values, though its context
    // and type flag are still read.
    if (d < 0 || d > (int64_t(1) << 31)) return error = "array dimension out of range", false;
    array.shape[i] = d;
    count *= static_cast<uint64_t>(d);
    if (count > (uint64_t(1) << 31)) return error = "array too large", false;
  }
  if (ndim == 0) {  // an empty array: no context, no data
    array.data.clear();
    return true;
  }
  int32_t devType = 0, devId = 0, typeFlag = 0;
  if (!r.Get(devType) || !r.Get(devId) || !r.Get(typeFlag)) return error = "truncated array header", false;
  const size_t elementSize = typeFlag == kFloat32   ? 4
                             : typeFlag == kFloat64 ? 8
                             : typeFlag == kFloat16 ? 2
                                                    : 0;
  if (elementSize == 0)
    return error = "array element type " + std::to_string(typeFlag) + " is not supported", false;
  const uint8_t* raw = nullptr;
  // Tested before the resize, so a header promising more data than the file holds cannot trigger a
  // large allocation.
  if (count * elementSize > r.Left() || !r.Take(count * elementSize, raw))
    return error = "truncated array data", false;
  array.data.resize(count);
  // Every element type ends up as 32-bit float, so doubles lose precision here.
  for (uint64_t i = 0; i < count; ++i) {
    if (typeFlag == kFloat32) {
      std::memcpy(&array.data[i], raw + 4 * i, 4);
    } else if (typeFlag == kFloat64) {
      double d;
      std::memcpy(&d, raw + 8 * i, 8);
      array.data[i] = static_cast<float>(d);
    } else {
      uint16_t h;
      std::memcpy(&h, raw + 2 * i, 2);
      array.data[i] = HalfToFloat(h);
    }
  }
  return true;
}

template <class T>
void Put(std::string& out, T value)
{
  out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

}  // namespace

// Names come after all the arrays, so the arrays wait in a temporary list and are moved out as
// each name is read, paired by position. A failure within the name list leaves the pairs read so
// far in arrays. Bytes after the last name are ignored.
bool ReadParams(const void* bytes, size_t size, NamedArrays& arrays, std::string& error)
{
  arrays.clear();
  if (bytes == nullptr || size == 0) return error = "empty parameter file", false;
  Reader r(bytes, size);
  uint64_t magic = 0, reserved = 0, count = 0;
  if (!r.Get(magic) || !r.Get(reserved)) return error = "truncated parameter file header", false;
  if (magic != kListMagic) return error = "not an NDArray list (bad magic)", false;
  if (!r.Get(count)) return error = "truncated parameter file header", false;
  // The smallest record is 4 bytes, but each array read costs far more than that in memory: a count
  // beyond any network's (a few thousand arrays) is refused before anything is allocated for it.
  if (count > r.Left() / 4 || count > kMaxArrays) return error = "array count out of range", false;
  std::vector<NDArrayData> data(count);
  for (uint64_t i = 0; i < count; ++i) {
    if (!ReadArray(r, data[i], error)) return error += " (array " + std::to_string(i) + ")", false;
  }
  uint64_t names = 0;
  if (!r.Get(names)) return error = "truncated name list", false;
  if (names != count) return error = "name count differs from array count", false;
  for (uint64_t i = 0; i < names; ++i) {
    uint64_t length = 0;
    const uint8_t* text = nullptr;
    // The 64-bit length is compared with what is left before Take narrows it to size_t.
    if (!r.Get(length) || length > r.Left() || !r.Take(length, text))
      return error = "truncated name list", false;
    arrays.emplace_back(std::string(reinterpret_cast<const char*>(text), length), std::move(data[i]));
  }
  return true;
}

// Writes each array as a version 2 record of 32-bit floats, whatever type it was read from, in a
// form ReadParams accepts. The data must hold as many values as the shape promises; this is not
// checked.
std::string WriteParams(const NamedArrays& arrays)
{
  std::string out;
  Put<uint64_t>(out, kListMagic);
  Put<uint64_t>(out, 0);
  Put<uint64_t>(out, arrays.size());
  for (const auto& [name, a] : arrays) {
    Put<uint32_t>(out, kArrayV2Magic);
    Put<int32_t>(out, 0);
    Put<uint32_t>(out, static_cast<uint32_t>(a.shape.size()));
    for (int64_t d : a.shape) Put<int64_t>(out, d);
    // Mirrors ReadArray, which stops after the shape when there are no dimensions. Writing a
    // context here would shift everything that follows.
    if (a.shape.empty()) continue;
    Put<int32_t>(out, 1);  // processor
    Put<int32_t>(out, 0);
    Put<int32_t>(out, kFloat32);
    out.append(reinterpret_cast<const char*>(a.data.data()), a.data.size() * sizeof(float));
  }
  Put<uint64_t>(out, arrays.size());
  for (const auto& entry : arrays) {
    Put<uint64_t>(out, entry.first.size());
    out += entry.first;
  }
  return out;
}

}  // namespace quormx
