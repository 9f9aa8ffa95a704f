// What a handler needs of one HTTP exchange. The frame adapts
// its Request/ResponseWriter to this, so the handlers hold no server types.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "ipc/codec.h"

namespace tv::http {

class Exchange {
 public:
  virtual ~Exchange() = default;
  // A named segment of the route's pattern ({name}, {id}), as sent.
  virtual std::string pathValue(std::string_view name) const = 0;
  // The first value of a query key, "" when absent.
  virtual std::string queryValue(std::string_view key) const = 0;
  // The frame's body reader: at most 2 MiB, UTF-8, one JSON value decoded
  // over `rec` with unknown keys refused; its error text is the 400 reply.
  virtual Error readJSON(const ipc::RecordDesc& d, void* rec) = 0;
  virtual void writeJSON(int status, const nlohmann::ordered_json& value) = 0;
  virtual void writeErr(int status, std::string_view message) = 0;
  // An empty reply with this status (204).
  virtual void writeEmpty(int status) = 0;

  template <class R>
  Error read(R& rec) {
    return readJSON(ipc::describe<R>(), &rec);
  }
};

}  // namespace tv::http
