/*
 * Binds the members of the factory's structs to the key names they have on the wire. Each describe
 * specialization holds one static descriptor, built on the first call and returned by reference,
 * so later callers share the same object. Generic code reaches it by type alone: Exchange::read,
 * for one, passes describe<R>() to readJSON along with the record to fill. The bindings are member
 * pointers, so renaming a C++ member leaves its key unchanged, while editing a string here changes
 * the format.
 */
#include "factory/wire.h"

namespace tv::ipc {

template <>
const RecordDesc& describe<factory::PlanStep>() {
  using R = factory::PlanStep;
  // Initialization of a function-local static is thread-safe, so concurrent first calls still
  // build one descriptor.
  static const RecordDesc d("PlanStep", {field<&R::name>("name"), field<&R::sec>("sec")});
  return d;
}

template <>
const RecordDesc& describe<factory::FactoryJob>() {
  using R = factory::FactoryJob;
  // A struct member missing from this list has no key, and the compiler does not complain, so a
  // new wire field must be added here as well as in the struct. The mark kOmitEmpty is set per
  // field: done has it, percent does not.
  static const RecordDesc d("factoryJob", {
                                              field<&R::id>("id"),
                                              field<&R::kind>("kind"),
                                              field<&R::title>("title"),
                                              field<&R::state>("state"),
                                              field<&R::step>("step", kOmitEmpty),
                                              field<&R::percent>("percent"),
                                              field<&R::error>("error", kOmitEmpty),
                                              field<&R::warn>("warn", kOmitEmpty),
                                              field<&R::file>("file", kOmitEmpty),
                                              field<&R::bytes>("bytes", kOmitEmpty),
                                              field<&R::at>("at"),
                                              list<&R::plan>("plan", kOmitEmpty),
                                              field<&R::done>("done", kOmitEmpty),
                                          });
  return d;
}

template <>
const RecordDesc& describe<factory::Engine>() {
  using R = factory::Engine;
  // Here fix is a vector of plain strings and goes through field, whereas plan in FactoryJob is a
  // vector of records and goes through list.
  static const RecordDesc d("engine", {
                                          field<&R::ready>("ready"),
                                          field<&R::path>("path", kOmitEmpty),
                                          field<&R::error>("error", kOmitEmpty),
                                          field<&R::fix>("fix", kOmitEmpty),
                                          field<&R::hint>("hint", kOmitEmpty),
                                      });
  return d;
}

template <>
const RecordDesc& describe<factory::FactoryExecutor>() {
  using R = factory::FactoryExecutor;
  static const RecordDesc d("executor", {field<&R::id>("id"), field<&R::name>("name"), field<&R::ready>("ready")});
  return d;
}

template <>
const RecordDesc& describe<factory::Voice>() {
  using R = factory::Voice;
  static const RecordDesc d("Voice", {field<&R::id>("id"), field<&R::name>("name"), field<&R::engine>("engine")});
  return d;
}

template <>
const RecordDesc& describe<factory::Clone>() {
  using R = factory::Clone;
  // The key ref_text keeps its underscore, as do finished_at and relative_file below; keys are
  // literal strings and are not derived from a naming rule.
  static const RecordDesc d("Clone", {
                                         field<&R::id>("id"),
                                         field<&R::name>("name"),
                                         field<&R::ref_text>("ref_text"),
                                         field<&R::at>("at"),
                                     });
  return d;
}

template <>
const RecordDesc& describe<factory::FactoryMediaRecord>() {
  using R = factory::FactoryMediaRecord;
  // Unlike the job's bytes, this one has no kOmitEmpty mark.
  static const RecordDesc d("factoryMediaRecord", {
                                                      field<&R::id>("id"),
                                                      field<&R::kind>("kind"),
                                                      field<&R::title>("title"),
                                                      field<&R::finished_at>("finished_at"),
                                                      field<&R::bytes>("bytes"),
                                                      field<&R::relative_file>("relative_file"),
                                                      field<&R::warn>("warn", kOmitEmpty),
                                                      field<&R::origin>("origin", kOmitEmpty),
                                                      field<&R::available>("available"),
                                                  });
  return d;
}

template <>
const RecordDesc& describe<factory::FactoryMediaDocument>() {
  using R = factory::FactoryMediaDocument;
  // The header declares the specialization for the element type before this point, so the order of
  // the definitions in this namespace is free.
  static const RecordDesc d("factoryMediaDocument", {field<&R::version>("version"), list<&R::records>("records")});
  return d;
}

}  // namespace tv::ipc
