/*
 * Gives the operations records their names and keys for the ipc codec, with one describe
 * specialisation for each struct. Every descriptor is a function-local static, built on the first
 * call, with concurrent first calls made safe by the language, and returned by reference to the
 * same object afterwards. The quoted keys are what clients see, so a C++ member can be renamed
 * freely while a changed key alters the wire format.
 */
#include "ops/wire.h"

namespace tv::ipc {

using namespace ops;

template <>
const RecordDesc& describe<OperationTraceView>() {
  using V = OperationTraceView;
  // Only reason carries kOmitEmpty; turns does not, so a view without turns still has its key.
  static const RecordDesc d("OperationTraceView", {field<&V::mode>("mode"), field<&V::label>("label"),
                                                   field<&V::reason>("reason", kOmitEmpty), list<&V::turns>("turns")});
  return d;
}

template <>
const RecordDesc& describe<OperationAnalysisView>() {
  using V = OperationAnalysisView;
  // evidence is a vector of plain strings and goes through field; list is used here for vectors of
  // records.
  static const RecordDesc d("OperationAnalysisView", {field<&V::state>("state"), field<&V::summary>("summary"),
                                                      field<&V::evidence>("evidence")});
  return d;
}

template <>
const RecordDesc& describe<OperationDecisionView>() {
  using V = OperationDecisionView;
  // A decision without replies still carries reply_count 0, while its empty last_reply is marked
  // to be left out.
  static const RecordDesc d("OperationDecisionView",
                            {field<&V::state>("state"), field<&V::action>("action"),
                             field<&V::reason>("reason", kOmitEmpty), field<&V::reply_count>("reply_count"),
                             field<&V::last_reply>("last_reply", kOmitEmpty)});
  return d;
}

template <>
const RecordDesc& describe<OperationDecisionSummary>() {
  using S = OperationDecisionSummary;
  static const RecordDesc d("OperationDecisionSummary", {object<&S::analysis>("analysis"),
                                                         object<&S::decision>("decision"),
                                                         field<&S::disclaimer>("disclaimer")});
  return d;
}

template <>
const RecordDesc& describe<OperationDetail>() {
  using D = OperationDetail;
  // kb_reads has no kOmitEmpty because unset and empty are different answers: unset means the
  // reads could not be fetched, empty means there were none.
  static const RecordDesc d("OperationDetail",
                            {list<&D::kb_reads>("kb_reads"), field<&D::kb_reads_error>("kb_reads_error", kOmitEmpty),
                             object<&D::operation>("operation"), list<&D::events>("events"),
                             object<&D::trace>("trace"), object<&D::decision_summary>("decision_summary")});
  return d;
}

template <>
const RecordDesc& describe<OperationListReply>() {
  using L = OperationListReply;
  // The wire name is "OperationList", not the struct's name as in the other descriptors here.
  static const RecordDesc d("OperationList", {list<&L::operations>("operations"), field<&L::total>("total")});
  return d;
}

template <>
const RecordDesc& describe<OperationHealthComponent>() {
  using C = OperationHealthComponent;
  static const RecordDesc d("OperationHealthComponent",
                            {field<&C::code>("code"), field<&C::name>("name"), field<&C::state>("state"),
                             field<&C::summary>("summary"), field<&C::link>("link", kOmitEmpty)});
  return d;
}

template <>
const RecordDesc& describe<OperationsHealth>() {
  using H = OperationsHealth;
  static const RecordDesc d("OperationsHealth", {field<&H::at>("at"), list<&H::components>("components")});
  return d;
}

}  // namespace tv::ipc
