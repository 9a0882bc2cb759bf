// Test helpers that speak the test protocol's payloads by field id,
// independently of the library's schema: a builder of tables with chosen
// fields and a reader of fields by id.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tooltest {

inline flatbuffers::voffset_t FieldOffset(int id) { return static_cast<flatbuffers::voffset_t>(4 + 2 * id); }

// One table with exactly the fields named (defaults included).
class TableBuilder {
 public:
  TableBuilder& I32(int id, int32_t v) { return Add(id, Scalar{4, uint64_t(uint32_t(v))}); }
  TableBuilder& I64(int id, int64_t v) { return Add(id, Scalar{8, uint64_t(v)}); }
  TableBuilder& Str(int id, const std::string& s) { return Add(id, s); }

  std::vector<uint8_t> Payload() const {
    flatbuffers::FlatBufferBuilder fbb(256);
    fbb.ForceDefaults(true);
    std::vector<flatbuffers::Offset<flatbuffers::String>> strings(fields_.size());
    for (size_t i = 0; i < fields_.size(); ++i)
      if (auto s = std::get_if<std::string>(&fields_[i].value)) strings[i] = fbb.CreateString(*s);
    auto start = fbb.StartTable();
    for (size_t i = 0; i < fields_.size(); ++i) {
      const Field& f = fields_[i];
      if (auto sc = std::get_if<Scalar>(&f.value)) {
        if (sc->size == 4)
          fbb.AddElement<uint32_t>(FieldOffset(f.id), uint32_t(sc->v), 0);
        else
          fbb.AddElement<uint64_t>(FieldOffset(f.id), sc->v, 0);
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

// A frame: big-endian type and length, then the payload.
inline std::vector<uint8_t> MakeFrame(uint32_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f(8 + payload.size());
  const uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) {
    f[i] = uint8_t(type >> (24 - 8 * i));
    f[4 + i] = uint8_t(n >> (24 - 8 * i));
  }
  std::copy(payload.begin(), payload.end(), f.begin() + 8);
  return f;
}

// Reads a payload's fields by id after checking it is a well-formed table.
class TableView {
 public:
  TableView(const uint8_t* data, size_t len) : buf_(data, data + len) {
    flatbuffers::Verifier v(buf_.data(), buf_.size());
    if (buf_.size() >= sizeof(flatbuffers::uoffset_t) && v.VerifyOffset(0) != 0) {
      auto t = flatbuffers::GetRoot<flatbuffers::Table>(buf_.data());
      if (t->VerifyTableStart(v)) table_ = t;
    }
  }
  bool valid() const { return table_ != nullptr; }
  bool Has(int id) const { return table_ && table_->CheckField(FieldOffset(id)); }
  template <typename T>
  T Get(int id) const {
    return table_ ? table_->GetField<T>(FieldOffset(id), T()) : T();
  }
  std::string Str(int id) const {
    if (!table_) return "";
    auto s = table_->GetPointer<const flatbuffers::String*>(FieldOffset(id));
    return s ? s->str() : "";
  }

 private:
  std::vector<uint8_t> buf_;
  const flatbuffers::Table* table_ = nullptr;
};

}  // namespace tooltest
