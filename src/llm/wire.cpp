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

}  // namespace tv::ipc
