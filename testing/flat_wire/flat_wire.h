// Test helpers that speak a FlatBuffers wire format by field id, independently
// of any library's schema: a builder of arbitrary tables and of frames (a
// big-endian type and length, then the payload), and a reader of fields by id.
// The control channel and the network test share this frame layout. Header
// only (FlatBuffers' builder and verifier are too).
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vxtest {

inline flatbuffers::voffset_t FieldOffset(int id) {
  return static_cast<flatbuffers::voffset_t>(4 + 2 * id);
}

// Builds one table with the fields a test names; every named field is written,
// defaults included.
class TableBuilder {
 public:
  TableBuilder& I32(int id, int32_t v) { return Add(id, Scalar{4, uint64_t(uint32_t(v))}); }
  TableBuilder& U16(int id, uint16_t v) { return Add(id, Scalar{2, v}); }
  TableBuilder& U8(int id, uint8_t v) { return Add(id, Scalar{1, v}); }
  TableBuilder& U64(int id, uint64_t v) { return Add(id, Scalar{8, v}); }
  TableBuilder& I64(int id, int64_t v) { return Add(id, Scalar{8, uint64_t(v)}); }
  TableBuilder& Str(int id, const std::string& s) { return Add(id, s); }

  std::vector<uint8_t> Payload() const {
    flatbuffers::FlatBufferBuilder fbb(1024);
    fbb.ForceDefaults(true);
    std::vector<flatbuffers::Offset<flatbuffers::String>> strings(fields_.size());
    for (size_t i = 0; i < fields_.size(); ++i)
      if (auto s = std::get_if<std::string>(&fields_[i].value))
        strings[i] = fbb.CreateString(*s);
    auto start = fbb.StartTable();
    for (size_t i = 0; i < fields_.size(); ++i) {
      const Field& f = fields_[i];
      if (auto sc = std::get_if<Scalar>(&f.value)) {
        switch (sc->size) {
          case 1: fbb.AddElement<uint8_t>(FieldOffset(f.id), uint8_t(sc->v), 0); break;
          case 2: fbb.AddElement<uint16_t>(FieldOffset(f.id), uint16_t(sc->v), 0); break;
          case 4: fbb.AddElement<uint32_t>(FieldOffset(f.id), uint32_t(sc->v), 0); break;
          default: fbb.AddElement<uint64_t>(FieldOffset(f.id), sc->v, 0); break;
        }
      } else {
        fbb.AddOffset(FieldOffset(f.id), strings[i]);
      }
    }
    fbb.Finish(flatbuffers::Offset<flatbuffers::Table>(fbb.EndTable(start)));
    return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  }

 private:
  struct Scalar {
    int size;
    uint64_t v;
  };
  struct Field {
    int id;
    std::variant<Scalar, std::string> value;
  };
  TableBuilder& Add(int id, std::variant<Scalar, std::string> v) {
    fields_.push_back(Field{id, std::move(v)});
    return *this;
  }
  std::vector<Field> fields_;
};

// Head (big-endian type and length) and payload.
inline std::vector<uint8_t> MakeFrame(uint32_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f(8 + payload.size());
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) {
    f[i] = uint8_t(type >> (24 - 8 * i));
    f[4 + i] = uint8_t(n >> (24 - 8 * i));
  }
  std::copy(payload.begin(), payload.end(), f.begin() + 8);
  return f;
}

inline std::vector<uint8_t> TableFrame(uint32_t type, const TableBuilder& t) {
  return MakeFrame(type, t.Payload());
}

// Reads a payload's fields by id, after checking that it is a well-formed
// buffer of some table.
class TableView {
 public:
  TableView(const uint8_t* data, size_t len) : buf_(data, data + len) {
    flatbuffers::Verifier v(buf_.data(), buf_.size());
    const flatbuffers::Table* t = nullptr;
    if (buf_.size() >= sizeof(flatbuffers::uoffset_t) && v.VerifyOffset(0) != 0) {
      t = flatbuffers::GetRoot<flatbuffers::Table>(buf_.data());
      if (!t->VerifyTableStart(v)) t = nullptr;
    }
    table_ = t;
  }
  bool valid() const { return table_ != nullptr; }
  bool Has(int id) const { return table_ && table_->CheckField(FieldOffset(id)); }
  // Highest field id the vtable has room for, plus one.
  int VtableFields() const {
    if (!table_) return 0;
    auto vt = table_->GetVTable();
    return (flatbuffers::ReadScalar<flatbuffers::voffset_t>(vt) - 4) / 2;
  }
  template <typename T>
  T Get(int id, T def = T()) const {
    return table_ ? table_->GetField<T>(FieldOffset(id), def) : def;
  }
  std::string Str(int id) const {
    auto s = table_ ? table_->GetPointer<const flatbuffers::String*>(FieldOffset(id)) : nullptr;
    return s ? s->str() : std::string();
  }
  const flatbuffers::Table* table() const { return table_; }

 private:
  std::vector<uint8_t> buf_;  // an aligned copy
  const flatbuffers::Table* table_ = nullptr;
};

}  // namespace vxtest
