/*
 * Ties the gateway's records to their JSON forms: a describe specialization for each struct pairs
 * its members with the keys used on the wire, and the codec works from that table. Each table is a
 * function-local static, so it is built on the first call, once even when threads race, and the
 * returned reference stays valid while the program runs. A record that holds other records, as
 * ChatView does, relies on their tables too. The key strings are the contract with the other side:
 * a member can be renamed freely, but a changed key breaks whoever sends or reads it.
 */
#include "llm/wire.h"

namespace tv::ipc {

// base_url and max_output_field are not part of the view; the tool calls of
// a reply are not part of its JSON form.

template <>
const RecordDesc& describe<llm::Provider>() {
  using R = llm::Provider;
  // Only prefix and self_declared carry kOmitEmpty; the other seven keys are written even when
  // their value is empty, so a reader can count on them. A member added to Provider stays out of
  // the JSON until it gets a row here.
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
const RecordDesc& describe<llm::AskRequest>() {
  using R = llm::AskRequest;
  // The required question has no kOmitEmpty, so an empty one still shows as an empty string. The
  // other five are optional and have defaults in the struct, such as 0 for max_output and false
  // for automation.
  static const RecordDesc d("llmAskRequest", {
                                                 field<&R::system>("he", kOmitEmpty),
                                                 field<&R::question>("hoi"),
                                                 field<&R::task>("viec", kOmitEmpty),
                                                 field<&R::max_output>("tran_ra", kOmitEmpty),
                                                 field<&R::vision_ticket>("anh_ticket", kOmitEmpty),
                                                 field<&R::automation>("tu_dong", kOmitEmpty),
                                             });
  return d;
}

template <>
const RecordDesc& describe<llm::ChatTurnView>() {
  using R = llm::ChatTurnView;
  static const RecordDesc d("llmChatTurn", {field<&R::role>("vai"), field<&R::text>("chu")});
  return d;
}

template <>
const RecordDesc& describe<llm::ChatView>() {
  using R = llm::ChatView;
  // The turns go through list, not field, because the elements are records themselves: each is
  // written with the ChatTurnView table. One turn gives {"model": "m", "luot": [{"vai": "user",
  // "chu": "hi"}]}.
  static const RecordDesc d("llmChatView", {field<&R::model>("model"), list<&R::turns>("luot")});
  return d;
}

template <>
const RecordDesc& describe<llm::Reply>() {
  using R = llm::Reply;
  // No key is optional here: a reply with zero token counts still carries vao_tok and ra_tok, and
  // one without text still carries chu.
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
  // The fingerprint is how other bodies point at a stored key: KeyRefBody and AccountModelBody
  // take it under the same name, bam.
  static const RecordDesc d("Key", {field<&R::fingerprint>("bam")});
  return d;
}

template <>
const RecordDesc& describe<llm::SubAccount>() {
  using R = llm::SubAccount;
  // The disabled flag is written even when false, so a running account is stated and not merely
  // implied. SubAccountRequest uses the same keys tep and tat; keep the two tables in step.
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
  // The provider member goes out as owned_by here, not as nha as in Reply and SubAccount, so code
  // looking for nha will not find it.
  static const RecordDesc d("ModelCPA", {field<&R::id>("id"), field<&R::provider>("owned_by")});
  return d;
}

template <>
const RecordDesc& describe<llm::ModelPolicyView>() {
  using R = llm::ModelPolicyView;
  // AccountModelPolicyView starts with these same four keys; a key renamed here has to be renamed
  // there for both views to read alike.
  static const RecordDesc d("ModelPolicyView", {
                                                   field<&R::model>("model"),
                                                   field<&R::automatic>("model_tu_dong"),
                                                   field<&R::choices>("models"),
                                                   field<&R::free_text>("cho_nhap_model"),
                                               });
  return d;
}

template <>
const RecordDesc& describe<llm::AccountModelPolicyView>() {
  using R = llm::AccountModelPolicyView;
  // Repeats the four rows of ModelPolicyView, bound to this struct's own members, then adds the
  // account's part. model_ke_thua and model_co_the_doi are written even when false, while
  // catalog_chua_nap and ly_do_model appear only when they have something to say.
  static const RecordDesc d("AccountModelPolicyView", {
                                                          field<&R::model>("model"),
                                                          field<&R::automatic>("model_tu_dong"),
                                                          field<&R::choices>("models"),
                                                          field<&R::free_text>("cho_nhap_model"),
                                                          field<&R::inherited>("model_ke_thua"),
                                                          field<&R::can_override>("model_co_the_doi"),
                                                          field<&R::catalogue_pending>("catalog_chua_nap", kOmitEmpty),
                                                          field<&R::reason>("ly_do_model", kOmitEmpty),
                                                      });
  return d;
}

template <>
const RecordDesc& describe<llm::KeyPutBody>() {
  using R = llm::KeyPutBody;
  // Unlike Key, this body does carry the key's value, under khoa, so writing this record out as
  // JSON or into a log would show the secret.
  static const RecordDesc d("KeyPutBody", {field<&R::code>("ma"), field<&R::key>("khoa")});
  return d;
}

template <>
const RecordDesc& describe<llm::KeyRefBody>() {
  using R = llm::KeyRefBody;
  // Names a stored key by code and fingerprint, so its value need not be sent again to act on it.
  static const RecordDesc d("KeyRefBody", {field<&R::code>("ma"), field<&R::fingerprint>("bam")});
  return d;
}

template <>
const RecordDesc& describe<llm::RotationBody>() {
  using R = llm::RotationBody;
  static const RecordDesc d("RotationBody", {field<&R::how>("cach")});
  return d;
}

template <>
const RecordDesc& describe<llm::ModeBody>() {
  using R = llm::ModeBody;
  // CommandHookBody uses che_do too, but leaves it out when empty; here it is the whole body and
  // is written regardless.
  static const RecordDesc d("ModeBody", {field<&R::mode>("che_do")});
  return d;
}

template <>
const RecordDesc& describe<llm::CustomBody>() {
  using R = llm::CustomBody;
  static const RecordDesc d("CustomBody", {field<&R::base>("goc"), field<&R::model>("model")});
  return d;
}

template <>
const RecordDesc& describe<llm::CpaBody>() {
  using R = llm::CpaBody;
  // An empty string has a meaning in both rows (search), so neither carries kOmitEmpty.
  static const RecordDesc d("CpaBody", {field<&R::bin>("bin"), field<&R::config>("config")});
  return d;
}

template <>
const RecordDesc& describe<llm::ModelBody>() {
  using R = llm::ModelBody;
  static const RecordDesc d("ModelBody", {field<&R::code>("ma"), field<&R::model>("model")});
  return d;
}

template <>
const RecordDesc& describe<llm::AccountModelBody>() {
  using R = llm::AccountModelBody;
  // Has room for both a key's fingerprint and an account's file. The table does not choose between
  // them or demand one; that is left to the code that handles the body.
  static const RecordDesc d("AccountModelBody", {
                                                    field<&R::code>("ma"),
                                                    field<&R::fingerprint>("bam"),
                                                    field<&R::file>("tep"),
                                                    field<&R::model>("model"),
                                                });
  return d;
}

template <>
const RecordDesc& describe<llm::AccountModelsBody>() {
  using R = llm::AccountModelsBody;
  static const RecordDesc d("AccountModelsBody", {field<&R::code>("ma"), field<&R::file>("tep")});
  return d;
}

template <>
const RecordDesc& describe<llm::ToolView>() {
  using R = llm::ToolView;
  // co and co_cau_hinh are written even when false, but duong can be absent, so a reader must not
  // take it for granted.
  static const RecordDesc d("ToolView", {
                                            field<&R::code>("ma"),
                                            field<&R::name>("ten"),
                                            field<&R::desc>("mo"),
                                            field<&R::present>("co"),
                                            field<&R::dir>("duong", kOmitEmpty),
                                            field<&R::has_config>("co_cau_hinh"),
                                        });
  return d;
}

template <>
const RecordDesc& describe<llm::LoginOpenBody>() {
  using R = llm::LoginOpenBody;
  static const RecordDesc d("LoginOpenBody", {field<&R::code>("ma")});
  return d;
}

template <>
const RecordDesc& describe<llm::LoginPasteBody>() {
  using R = llm::LoginPasteBody;
  static const RecordDesc d("LoginPasteBody", {field<&R::url>("url")});
  return d;
}

template <>
const RecordDesc& describe<llm::SubAccountRequest>() {
  using R = llm::SubAccountRequest;
  // Without kOmitEmpty on tat, a request to end the pause (disabled is false) still says so in the
  // JSON.
  static const RecordDesc d("SubAccountRequest", {field<&R::file>("tep"), field<&R::disabled>("tat")});
  return d;
}

template <>
const RecordDesc& describe<llm::CommandHookBody>() {
  using R = llm::CommandHookBody;
  // Only lenh stays when empty. The other five drop out, so a bare command is written as a body
  // with that single key.
  static const RecordDesc d("CommandHookBody", {
                                                   field<&R::command>("lenh"),
                                                   field<&R::mode>("che_do", kOmitEmpty),
                                                   field<&R::profile>("nep", kOmitEmpty),
                                                   field<&R::provider>("nha", kOmitEmpty),
                                                   field<&R::job>("job", kOmitEmpty),
                                                   field<&R::url>("url", kOmitEmpty),
                                               });
  return d;
}

}  // namespace tv::ipc
