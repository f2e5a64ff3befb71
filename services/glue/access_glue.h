// accessplug-1 and accessplug-2: accessibility bundles for two host interfaces.
//
// Each bundle's glue class asks the accessibility runtime, once per process, to validate and
// install one safe category on a class of its host: QuibAlarmMainListCellAccessibility on the
// alarm list's "QuibAlarmMainListCell" (accessplug-1) and ContactButtonAccessibility on the
// medical-information alert's "ContactButton" (accessplug-2). A category gives the host's
// objects spoken labels, values, hints and actions; it reads host values only through the
// runtime's safe key-value access and relies only on the host members its validations name.
//
// This system has no accessibility runtime or host interface: AccessibilityRuntime and
// HostObject are what the bundle needs of them, supplied by the runtime's loader (or a test).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orv::glue::access {

class HostObject;
using ObjectRef = std::shared_ptr<HostObject>;
// A host value: a flag, a text, an object or an array of objects.
using Value = std::variant<bool, std::string, ObjectRef, std::vector<ObjectRef>>;

// An object of a host interface.
class HostObject {
 public:
  virtual ~HostObject() = default;
  // The runtime's safe value for a key: absent when the object has none.
  virtual std::optional<Value> safe_value(const std::string& key) = 0;
  // Performs one of the host's own methods (its original, not a category's).
  virtual void perform(const std::string& selector) = 0;
  // The object's own accessibility label and hint (the host's, without a category).
  virtual std::optional<std::string> accessibility_label() = 0;
  virtual std::optional<std::string> host_accessibility_hint() = 0;
};

// The runtime's checks of host classes, as a category's validations make them.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual bool validate_class(const std::string& cls) = 0;
  virtual bool validate_class_is_kind_of(const std::string& cls, const std::string& base) = 0;
  virtual bool validate_instance_method(const std::string& cls, const std::string& method,
                                        const std::string& signature) = 0;
  virtual bool validate_instance_variable(const std::string& cls, const std::string& ivar,
                                          const std::string& type) = 0;
  // The platform's standard text-label and switch classes.
  virtual std::string standard_label_class() = 0;
  virtual std::string standard_switch_class() = 0;
};

class SafeCategory {
 public:
  virtual ~SafeCategory() = default;
  virtual std::string safeCategoryTargetClassName() const = 0;
  virtual std::string safeCategoryBaseClass() const;
  // True when every host member the category relies on is there (all are checked).
  virtual bool _accessibilityPerformValidations(Validator& validator) const = 0;
};

// What the pre-validation handler sets on the validation manager.
struct ValidationSettings {
  std::string validation_target_name;
  std::string override_process_name;
  bool debug_build = true;
};

// The shared validation manager's request.
struct ValidationRequest {
  std::function<bool()> validation;                         // answers whether the host is fit
  std::function<bool(ValidationSettings&)> pre_validation;  // answers whether to check at all
  std::function<void()> post_validation;                    // may be empty
  std::function<void()> install_safe_categories;
};

class AccessibilityRuntime {
 public:
  virtual ~AccessibilityRuntime() = default;
  virtual void perform_validations(ValidationRequest request) = 0;
  virtual bool should_perform_validation_checks() = 0;
  // Installs a safe category on its target class (after its validations, as the runtime does).
  virtual void install_safe_category(std::shared_ptr<SafeCategory> category, bool can_interact) = 0;
  // The runtime's joining of label parts (absent parts skipped).
  virtual std::optional<std::string> join_labels(
      const std::vector<std::optional<std::string>>& parts) = 0;
  // The runtime's combined label of several elements.
  virtual std::optional<std::string> combined_label(const std::vector<ObjectRef>& elements) = 0;
  virtual void post_announcement(const std::string& text) = 0;
  // The localised string of `key` in table `table` of the bundle holding class `cls`,
  // `default_value` when the table has none, absent when there is no such bundle.
  virtual std::optional<std::string> localized_string(const std::string& cls,
                                                      const std::string& key,
                                                      const std::string& table,
                                                      const std::string& default_value) = 0;
};

inline constexpr const char* kSafeCategoryBaseClass = "SafeCategory";
inline constexpr const char* kStringsTable = "Accessibility";

// An action the runtime offers on an element.
struct CustomAction {
  std::string name;
  ObjectRef target;
  std::string action;
};

// The glue class's string look-up: its own bundle, table "Accessibility", default "".
std::optional<std::string> accessibilityLocalizedString(AccessibilityRuntime& runtime,
                                                        const std::string& glue_class,
                                                        const std::string& key);

class QuibAlarmMainListCellAccessibility : public SafeCategory {
 public:
  QuibAlarmMainListCellAccessibility(AccessibilityRuntime* runtime, std::string glue_class)
      : runtime_(runtime), glue_class_(std::move(glue_class)) {}
  std::string safeCategoryTargetClassName() const override { return "QuibAlarmMainListCell"; }
  bool _accessibilityPerformValidations(Validator& v) const override;

  bool isAccessibilityElement(HostObject&) const { return true; }
  std::optional<std::string> accessibilityLabel(HostObject& cell) const;
  std::optional<std::string> accessibilityValue(HostObject& cell) const;
  std::optional<std::string> accessibilityHint(HostObject& cell) const;
  std::vector<CustomAction> accessibilityCustomActions(const ObjectRef& cell) const;
  void toggleAlarm(HostObject& cell) const;
  ObjectRef _accessibilityTableViewSwitch(HostObject&) const { return nullptr; }

 private:
  std::optional<std::string> text(const std::string& key) const;
  AccessibilityRuntime* runtime_;
  std::string glue_class_;
};

class ContactButtonAccessibility : public SafeCategory {
 public:
  ContactButtonAccessibility(AccessibilityRuntime* runtime, std::string glue_class)
      : runtime_(runtime), glue_class_(std::move(glue_class)) {}
  std::string safeCategoryTargetClassName() const override { return "ContactButton"; }
  bool _accessibilityPerformValidations(Validator& v) const override;

  std::optional<std::string> accessibilityLabel(HostObject& button) const;
  std::optional<std::string> accessibilityHint(HostObject& button) const;

 private:
  AccessibilityRuntime* runtime_;
  std::string glue_class_;
};

// The glue classes: one template, the bundle's name and category as traits.
template <class Traits>
class GlueClass {
 public:
  static const char* name() { return Traits::kGlueClass; }
  // No further bundles to load.
  static std::optional<std::vector<std::string>> accessibilityBundles() { return std::nullopt; }
  // Once per process: validations and the category's installation.
  static void accessibilityInitializeBundle(AccessibilityRuntime& runtime) {
    static std::once_flag once;
    std::call_once(once, [&runtime] {
      ValidationRequest request;
      request.validation = [] { return true; };
      request.pre_validation = [&runtime](ValidationSettings& settings) {
        settings.validation_target_name = Traits::kTargetName;
        settings.override_process_name = Traits::kTargetName;
        settings.debug_build = false;
        return runtime.should_perform_validation_checks();
      };
      request.install_safe_categories = [&runtime] {
        runtime.install_safe_category(
            std::make_shared<typename Traits::Category>(&runtime, Traits::kGlueClass), true);
      };
      runtime.perform_validations(std::move(request));
    });
  }
};

struct AlarmGlueTraits {
  static constexpr const char* kGlueClass = "ZDQuibAlarmKuvoUIGlue";
  static constexpr const char* kTargetName = "ZD QuibAlarmKuvoUI";
  using Category = QuibAlarmMainListCellAccessibility;
};
struct VitalpassGlueTraits {
  static constexpr const char* kGlueClass = "ZDQuibVitalpassAlertBundleGlue";
  static constexpr const char* kTargetName = "ZD QuibVitalpassAlertBundle";
  using Category = ContactButtonAccessibility;
};

// accessplug-1 and accessplug-2.
using ZDQuibAlarmKuvoUIGlue = GlueClass<AlarmGlueTraits>;
using ZDQuibVitalpassAlertBundleGlue = GlueClass<VitalpassGlueTraits>;

}  // namespace orv::glue::access
