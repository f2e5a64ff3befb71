#include "services/glue/access_glue.h"

namespace orv::glue::access {
namespace {

ObjectRef object_value(HostObject& o, const std::string& key) {
  auto v = o.safe_value(key);
  if (!v) return nullptr;
  if (auto* p = std::get_if<ObjectRef>(&*v)) return *p;
  return nullptr;
}

bool bool_value(HostObject& o, const std::string& key) {
  auto v = o.safe_value(key);
  if (!v) return false;
  if (auto* b = std::get_if<bool>(&*v)) return *b;
  return false;
}

std::optional<std::string> label_of(const ObjectRef& o) {
  return o ? o->accessibility_label() : std::nullopt;
}

}  // namespace

std::string SafeCategory::safeCategoryBaseClass() const { return kSafeCategoryBaseClass; }

std::optional<std::string> accessibilityLocalizedString(AccessibilityRuntime& runtime,
                                                        const std::string& glue_class,
                                                        const std::string& key) {
  return runtime.localized_string(glue_class, key, kStringsTable, "");
}

bool QuibAlarmMainListCellAccessibility::_accessibilityPerformValidations(Validator& v) const {
  const std::string cell = "QuibAlarmMainListCell";
  bool ok = v.validate_class(cell);
  ok = v.validate_instance_method(cell, "toggleAlarm", "v") && ok;
  ok = v.validate_instance_method(cell, "enableSwitch", "@") && ok;
  ok = v.validate_instance_variable(cell, "_timeLabel", "VOLMATimeLabel") && ok;
  ok = v.validate_instance_variable(cell, "_titleLabel", v.standard_label_class()) && ok;
  ok = v.validate_class("VUNKSwitch") && ok;
  ok = v.validate_class_is_kind_of("VUNKSwitch", v.standard_switch_class()) && ok;
  return ok;
}

std::optional<std::string> QuibAlarmMainListCellAccessibility::text(const std::string& key) const {
  return accessibilityLocalizedString(*runtime_, glue_class_, key);
}

std::optional<std::string> QuibAlarmMainListCellAccessibility::accessibilityLabel(
    HostObject& cell) const {
  return runtime_->join_labels(
      {label_of(object_value(cell, "_timeLabel")), label_of(object_value(cell, "_titleLabel"))});
}

std::optional<std::string> QuibAlarmMainListCellAccessibility::accessibilityValue(
    HostObject& cell) const {
  ObjectRef sw = object_value(cell, "enableSwitch");
  const bool on = sw && bool_value(*sw, "isOn");
  return text(on ? "alarm.on" : "alarm.off");
}

std::optional<std::string> QuibAlarmMainListCellAccessibility::accessibilityHint(
    HostObject&) const {
  return text("alarm.edit.hint");
}

std::vector<CustomAction> QuibAlarmMainListCellAccessibility::accessibilityCustomActions(
    const ObjectRef& cell) const {
  return {CustomAction{text("toggle.alarm").value_or(""), cell, "toggleAlarm"}};
}

void QuibAlarmMainListCellAccessibility::toggleAlarm(HostObject& cell) const {
  cell.perform("toggleAlarm");
  runtime_->post_announcement(accessibilityValue(cell).value_or(""));
}

bool ContactButtonAccessibility::_accessibilityPerformValidations(Validator& v) const {
  bool ok = v.validate_instance_variable("ContactButton", "_buttonLabels", "VtArray");
  ok = v.validate_instance_method("ContactButton", "phoneNumber", "@") && ok;
  return ok;
}

std::optional<std::string> ContactButtonAccessibility::accessibilityLabel(
    HostObject& button) const {
  // The validations at load make "_buttonLabels" an array; anything else reads as none.
  std::vector<ObjectRef> elements;
  if (auto v = button.safe_value("_buttonLabels"))
    if (auto* a = std::get_if<std::vector<ObjectRef>>(&*v)) elements = *a;
  return runtime_->combined_label(elements);
}

std::optional<std::string> ContactButtonAccessibility::accessibilityHint(HostObject& button) const {
  std::string phone;
  if (auto v = button.safe_value("phoneNumber"))
    if (auto* s = std::get_if<std::string>(&*v)) phone = *s;
  if (!phone.empty())
    return accessibilityLocalizedString(*runtime_, glue_class_, "contact.phone.hint");
  return button.host_accessibility_hint();
}

}  // namespace orv::glue::access
