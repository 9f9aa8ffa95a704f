#include "llm/wire.h"

namespace tv::ipc {

// base_url and max_output_field are not part of the view; the tool calls of
// a reply are not part of its JSON form.

template <>
const RecordDesc& describe<llm::Provider>() {
  using R = llm::Provider;
  static const RecordDesc d("Provider", {
                                            field<&R::code>("ma"),
                                            field<&R::name>("ten"),
                                            field<&R::prefix>("tien_to", kOmitEmpty),
                                            field<&R::key_url>("lay_khoa_tai"),
                                            field<&R::kind>("kieu"),
                                            field<&R::cheap_model>("model_re"),
                                            field<&R::strong_model>("model_manh"),
                                            field<&R::self_declared>("tu_khai", kOmitEmpty),
                                            field<&R::has_embeddings>("co_nhung"),
                                        });
  return d;
}

template <>
const RecordDesc& describe<llm::Reply>() {
  using R = llm::Reply;
  static const RecordDesc d("Reply", {
                                         field<&R::text>("chu"),
                                         field<&R::provider>("nha"),
                                         field<&R::model>("model"),
                                         field<&R::input_tokens>("vao_tok"),
                                         field<&R::output_tokens>("ra_tok"),
                                     });
  return d;
}

// A key's value is never part of its JSON form.
template <>
const RecordDesc& describe<llm::Key>() {
  using R = llm::Key;
  static const RecordDesc d("Key", {field<&R::fingerprint>("bam")});
  return d;
}

template <>
const RecordDesc& describe<llm::SubAccount>() {
  using R = llm::SubAccount;
  static const RecordDesc d("SubAccount", {
                                              field<&R::provider>("nha"),
                                              field<&R::file>("tep"),
                                              field<&R::label>("ten"),
                                              field<&R::disabled>("tat"),
                                              field<&R::prefix>("tien_to", kOmitEmpty),
                                          });
  return d;
}

template <>
const RecordDesc& describe<llm::ModelCPA>() {
  using R = llm::ModelCPA;
  static const RecordDesc d("ModelCPA", {field<&R::id>("id"), field<&R::provider>("owned_by")});
  return d;
}

}  // namespace tv::ipc
