// The accessibility bundles against a stand-in runtime and host objects.
#include "services/glue/access_glue.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/base/testing/in_child.h"

namespace {

using namespace orv::glue::access;

// Host object made of plain maps. A key missing from values reads as nullopt, so a test leaves out
// a host member by not setting it. A key holding another alternative of Value tests how the
// category handles a member of the wrong type.
class Element : public HostObject {
 public:
  std::optional<Value> safe_value(const std::string& key) override {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void perform(const std::string& selector) override {
    // Recorded before the hook runs, so the selector is listed whatever on_perform then changes.
    performed.push_back(selector);
    if (on_perform) on_perform(selector);
  }
  std::optional<std::string> accessibility_label() override { return label; }
  std::optional<std::string> host_accessibility_hint() override { return hint; }

  std::map<std::string, Value> values;
  std::vector<std::string> performed;
  std::function<void(const std::string&)> on_perform;
  std::optional<std::string> label;
  std::optional<std::string> hint;
};

// A host's classes as the validations see them.
class HostClasses : public Validator {
 public:
  // Like the other validate calls this one answers through note(), which counts passes and
  // failures alike. A check skipped after an earlier failure would therefore show as a lower
  // count.
  bool validate_class(const std::string& cls) override { return note(classes.count(cls) > 0); }
  bool validate_class_is_kind_of(const std::string& cls, const std::string& base) override {
    // Only one step of inheritance is modelled: the recorded base must equal the one asked for,
    // and a class with no entry fails the check.
    auto it = bases.find(cls);
    return note(it != bases.end() && it->second == base);
  }
  bool validate_instance_method(const std::string& cls, const std::string& m,
                                const std::string& sig) override {
    // The signature is part of the key, so a method present with another signature counts as
    // missing: "QuibAlarmMainListCell.enableSwitch:v" does not answer a question about "@".
    return note(methods.count(cls + "." + m + ":" + sig) > 0);
  }
  bool validate_instance_variable(const std::string& cls, const std::string& ivar,
                                  const std::string& type) override {
    return note(ivars.count(cls + "." + ivar + ":" + type) > 0);
  }
  std::string standard_label_class() override { return "StdLabel"; }
  std::string standard_switch_class() override { return "StdSwitch"; }
  bool note(bool ok) {
    ++checks;
    return ok;
  }
  std::set<std::string> classes, methods, ivars;
  std::map<std::string, std::string> bases;
  int checks = 0;
};

// Holds two classes, two methods, two instance variables and one base, one entry for each of the
// seven alarm checks. Spoiling a single entry makes a single check fail.
HostClasses alarm_host() {
  HostClasses h;
  h.classes = {"QuibAlarmMainListCell", "VUNKSwitch"};
  h.methods = {"QuibAlarmMainListCell.toggleAlarm:v", "QuibAlarmMainListCell.enableSwitch:@"};
  h.ivars = {"QuibAlarmMainListCell._timeLabel:VOLMATimeLabel",
             "QuibAlarmMainListCell._titleLabel:StdLabel"};
  // The base must be the name that standard_switch_class() returns; with any other name the
  // kind-of check fails.
  h.bases = {{"VUNKSwitch", "StdSwitch"}};
  return h;
}

// Runs a validation request synchronously inside perform_validations and keeps what the glue hands
// over. Installed categories are held by shared_ptr, so a test can still inspect them after the
// request is gone.
class StandInRuntime : public AccessibilityRuntime {
 public:
  void perform_validations(ValidationRequest request) override {
    ++performed;
    // Tests only whether a callable was supplied; it is not called.
    has_post = static_cast<bool>(request.post_validation);
    // The pre-validation runs first because its answer decides the rest. False skips validation()
    // and still installs; true followed by a failed validation() returns with nothing installed.
    if (request.pre_validation(settings) && !request.validation()) return;
    request.install_safe_categories();
  }
  bool should_perform_validation_checks() override { return checks; }
  void install_safe_category(std::shared_ptr<SafeCategory> category, bool can_interact) override {
    installed.push_back(category);
    interact = can_interact;
  }
  // Absent and empty parts are dropped before joining, so separators stand only between real
  // texts: {"7:30 AM", nullopt, "Wake up"} gives "7:30 AM, Wake up". If nothing is left the result
  // is nullopt, not an empty string.
  std::optional<std::string> join_labels(
      const std::vector<std::optional<std::string>>& parts) override {
    std::string out;
    for (const auto& p : parts) {
      if (!p || p->empty()) continue;
      if (!out.empty()) out += ", ";
      out += *p;
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  std::optional<std::string> combined_label(const std::vector<ObjectRef>& elements) override {
    std::vector<std::optional<std::string>> parts;
    // A null element counts as one without a label, and join_labels then drops it.
    for (const auto& e : elements) parts.push_back(e ? e->accessibility_label() : std::nullopt);
    return join_labels(parts);
  }
  void post_announcement(const std::string& text) override { announcements.push_back(text); }
  std::optional<std::string> localized_string(const std::string& cls, const std::string& key,
                                              const std::string& table,
                                              const std::string& default_value) override {
    // Noted before the bundle test, so lookups that find nothing are listed too.
    asked.push_back(cls + "/" + table + "/" + key);
    // The two kinds of miss differ: without the bundle the answer is nullopt, while an unknown key
    // in a found bundle gives the caller's default.
    if (!bundle_found) return std::nullopt;
    auto it = strings.find(key);
    return it == strings.end() ? default_value : it->second;
  }

  int performed = 0;
  // Starts true so that a later false proves that perform_validations ran and was given no
  // post-validation.
  bool has_post = true;
  bool checks = true;
  ValidationSettings settings;
  std::vector<std::shared_ptr<SafeCategory>> installed;
  bool interact = false;
  std::vector<std::string> announcements;
  std::vector<std::string> asked;
  bool bundle_found = true;
  std::map<std::string, std::string> strings = {{"alarm.on", "On"},
                                                {"alarm.off", "Off"},
                                                {"alarm.edit.hint", "Double tap to edit"},
                                                {"toggle.alarm", "Toggle alarm"},
                                                {"contact.phone.hint", "Double tap to call"}};
};

std::shared_ptr<Element> label(const std::string& text) {
  auto e = std::make_shared<Element>();
  e->label = text;
  return e;
}

// An alarm cell whose "toggleAlarm" flips its switch, as the host's does.
std::shared_ptr<Element> alarm_cell(bool on) {
  // The cell's "enableSwitch" value and the hook below share this one switch, so a flip made by
  // the hook is seen by later reads through the cell.
  auto sw = std::make_shared<Element>();
  sw->values["isOn"] = on;
  auto cell = std::make_shared<Element>();
  cell->values["_timeLabel"] = ObjectRef(label("7:30 AM"));
  cell->values["_titleLabel"] = ObjectRef(label("Wake up"));
  cell->values["enableSwitch"] = ObjectRef(sw);
  // Captures the switch by value, which keeps it alive. Capturing the cell instead would make it
  // own itself through its hook and never be freed.
  cell->on_perform = [sw](const std::string& s) {
    // std::get throws if "isOn" is not a bool, so the value set above has to stay one.
    if (s == "toggleAlarm") sw->values["isOn"] = !std::get<bool>(sw->values["isOn"]);
  };
  return cell;
}

TEST(AccessGlue, AlarmCellReadsItsLabelValueHintAndActions) {
  StandInRuntime rt;
  QuibAlarmMainListCellAccessibility cat(&rt, "ZDQuibAlarmKuvoUIGlue");
  auto cell = alarm_cell(true);
  EXPECT_EQ(cat.safeCategoryTargetClassName(), "QuibAlarmMainListCell");
  EXPECT_EQ(cat.safeCategoryBaseClass(), kSafeCategoryBaseClass);
  EXPECT_TRUE(cat.isAccessibilityElement(*cell));
  EXPECT_EQ(cat.accessibilityLabel(*cell), "7:30 AM, Wake up");
  EXPECT_EQ(cat.accessibilityValue(*cell), "On");
  EXPECT_EQ(cat.accessibilityHint(*cell), "Double tap to edit");
  // Null even though this cell holds a switch under "enableSwitch".
  EXPECT_EQ(cat._accessibilityTableViewSwitch(*cell), nullptr);
  auto actions = cat.accessibilityCustomActions(cell);
  // Has to stop the test on failure, because the lines below index actions[0].
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].name, "Toggle alarm");
  EXPECT_EQ(actions[0].target, cell);
  EXPECT_EQ(actions[0].action, "toggleAlarm");
  // Toggling through the action runs the host's own toggle, then announces the new value.
  cat.toggleAlarm(*cell);
  EXPECT_EQ(cell->performed, std::vector<std::string>{"toggleAlarm"});
  // The switch started on, so "Off" shows that the value is read after the host's toggle; read
  // before it, the announcement would be "On".
  EXPECT_EQ(rt.announcements, std::vector<std::string>{"Off"});
  EXPECT_EQ(cat.accessibilityValue(*cell), "Off");
  // Strings come from the glue class's bundle, table "Accessibility".
  EXPECT_EQ(rt.asked.front(), "ZDQuibAlarmKuvoUIGlue/Accessibility/alarm.on");
}

// Covers members that are absent and a member of the wrong type; neither may throw, and both read
// as a switch that is off.
TEST(AccessGlue, AlarmCellWithoutSwitchOrLabelsReadsOffAndNoLabel) {
  StandInRuntime rt;
  QuibAlarmMainListCellAccessibility cat(&rt, "ZDQuibAlarmKuvoUIGlue");
  Element bare;
  EXPECT_EQ(cat.accessibilityLabel(bare), std::nullopt);
  EXPECT_EQ(cat.accessibilityValue(bare), "Off");
  Element half;
  // With one label of two present, the text has no stray separator.
  half.values["_titleLabel"] = ObjectRef(label("Gym"));
  half.values["enableSwitch"] = std::string("not a switch");
  EXPECT_EQ(cat.accessibilityLabel(half), "Gym");
  EXPECT_EQ(cat.accessibilityValue(half), "Off");
}

TEST(AccessGlue, LocalisedStringsWithoutTheBundleOrKey) {
  StandInRuntime rt;
  // The bundle is found but lacks the key, so the default comes back, here an empty string. That
  // differs from the nullopt of a missing bundle below.
  EXPECT_EQ(accessibilityLocalizedString(rt, "ZDQuibAlarmKuvoUIGlue", "missing.key"), "");
  rt.bundle_found = false;
  EXPECT_EQ(accessibilityLocalizedString(rt, "ZDQuibAlarmKuvoUIGlue", "alarm.on"), std::nullopt);
  QuibAlarmMainListCellAccessibility cat(&rt, "ZDQuibAlarmKuvoUIGlue");
  auto cell = alarm_cell(true);
  EXPECT_EQ(cat.accessibilityHint(*cell), std::nullopt);
  // Without the bundle the hint is absent, but the action is still offered, with an empty name.
  EXPECT_EQ(cat.accessibilityCustomActions(cell).at(0).name, "");
}

TEST(AccessGlue, ContactButtonLabelAndHint) {
  StandInRuntime rt;
  ContactButtonAccessibility cat(&rt, "ZDQuibVitalpassAlertBundleGlue");
  EXPECT_EQ(cat.safeCategoryTargetClassName(), "ContactButton");
  Element button;
  // A marker text, so that falling back to the host's own hint can be told apart from the glue's
  // hint.
  button.hint = "the host's hint";
  button.values["_buttonLabels"] = std::vector<ObjectRef>{label("Alex"), label("Partner")};
  EXPECT_EQ(cat.accessibilityLabel(button), "Alex, Partner");
  struct Case {
    std::optional<Value> phone;
    std::optional<std::string> hint;
  };
  // The cases run in order on one button. Only a non-empty string counts as a number; empty,
  // absent and wrongly typed values fall back to the host's hint.
  const std::vector<Case> cases = {
      {Value(std::string("+1 555 0100")), "Double tap to call"},
      {Value(std::string("")), "the host's hint"},
      {std::nullopt, "the host's hint"},
      {Value(true), "the host's hint"},  // not a string: no number
  };
  for (const auto& c : cases) {
    // The absent case must erase the key, or the empty string of the case before it would still be
    // there.
    if (c.phone)
      button.values["phoneNumber"] = *c.phone;
    else
      button.values.erase("phoneNumber");
    EXPECT_EQ(cat.accessibilityHint(button), c.hint);
  }
  EXPECT_EQ(rt.asked.back(), "ZDQuibVitalpassAlertBundleGlue/Accessibility/contact.phone.hint");
  // A value that is not an array of objects gives no label, rather than a partial one.
  button.values["_buttonLabels"] = std::string("not an array");
  EXPECT_EQ(cat.accessibilityLabel(button), std::nullopt);
}

TEST(AccessGlue, ValidationsNameEveryHostMember) {
  StandInRuntime rt;
  QuibAlarmMainListCellAccessibility alarm(&rt, "ZDQuibAlarmKuvoUIGlue");
  HostClasses fit = alarm_host();
  EXPECT_TRUE(alarm._accessibilityPerformValidations(fit));
  EXPECT_EQ(fit.checks, 7);
  // Each member missing on its own fails the validations, and every check still runs.
  const std::vector<std::function<void(HostClasses&)>> breaks = {
      [](HostClasses& h) { h.classes.erase("QuibAlarmMainListCell"); },
      [](HostClasses& h) { h.methods.erase("QuibAlarmMainListCell.toggleAlarm:v"); },
      [](HostClasses& h) {
        // The method keeps its name and changes only its signature from "@" to "v", which shows
        // that the signature is validated as well.
        h.methods = {"QuibAlarmMainListCell.toggleAlarm:v", "QuibAlarmMainListCell.enableSwitch:v"};
      },
      [](HostClasses& h) { h.ivars.erase("QuibAlarmMainListCell._timeLabel:VOLMATimeLabel"); },
      [](HostClasses& h) { h.ivars.erase("QuibAlarmMainListCell._titleLabel:StdLabel"); },
      [](HostClasses& h) { h.classes.erase("VUNKSwitch"); },
      [](HostClasses& h) { h.bases["VUNKSwitch"] = "OtherControl"; },
  };
  for (size_t i = 0; i < breaks.size(); ++i) {
    // A fresh host for each case, so that the breaks do not add up and each failure has one cause.
    HostClasses h = alarm_host();
    breaks[i](h);
    EXPECT_FALSE(alarm._accessibilityPerformValidations(h)) << "case " << i;
    EXPECT_EQ(h.checks, 7) << "case " << i;
  }
  ContactButtonAccessibility contact(&rt, "ZDQuibVitalpassAlertBundleGlue");
  // No entry in classes is needed: the contact validations pass on one instance variable and one
  // method.
  HostClasses c;
  c.ivars = {"ContactButton._buttonLabels:VtArray"};
  c.methods = {"ContactButton.phoneNumber:@"};
  EXPECT_TRUE(contact._accessibilityPerformValidations(c));
  // The method stays, so the missing instance variable alone causes the failure.
  c.ivars.clear();
  EXPECT_FALSE(contact._accessibilityPerformValidations(c));
}

// Reports by return code because it runs in a child process, where a failed gtest expectation
// would not reach the parent's result. Zero means that all checks held; each other code points to
// one check.
template <class Glue>
int initialize_twice(const char* target, const char* category_target) {
  StandInRuntime rt;
  Glue::accessibilityInitializeBundle(rt);
  // The second call must not reach the runtime: performed has to stay at 1.
  Glue::accessibilityInitializeBundle(rt);
  if (rt.performed != 1) return 10;
  if (rt.settings.validation_target_name != target || rt.settings.override_process_name != target)
    return 11;
  if (rt.settings.debug_build) return 12;
  if (rt.has_post) return 13;
  // Checks are on in this runtime, so an installed category also shows that the request's own
  // validation() returned true. Leaving here on any other size also guards the installed[0] read
  // below.
  if (rt.installed.size() != 1 || !rt.interact) return 14;
  if (rt.installed[0]->safeCategoryTargetClassName() != category_target) return 15;
  if (Glue::accessibilityBundles() != std::nullopt) return 16;
  return 0;
}

TEST(AccessGlue, BundlesInitialiseOncePerProcess) {
  // Each run in a process of its own: the once-guard is the process's.
  EXPECT_TRUE(orv::testing::finishes_in_child(
      [] {
        // The first name is the one expected in the validation settings, the second the host class
        // that the installed category attaches to.
        return initialize_twice<ZDQuibAlarmKuvoUIGlue>("ZD QuibAlarmKuvoUI",
                                                       "QuibAlarmMainListCell");
      },
      std::chrono::seconds(20)));
  EXPECT_TRUE(orv::testing::finishes_in_child(
      [] {
        return initialize_twice<ZDQuibVitalpassAlertBundleGlue>("ZD QuibVitalpassAlertBundle",
                                                                "ContactButton");
      },
      std::chrono::seconds(20)));
  // name() needs no initialisation, so it is checked in the parent process.
  EXPECT_EQ(std::string(ZDQuibAlarmKuvoUIGlue::name()), "ZDQuibAlarmKuvoUIGlue");
  EXPECT_EQ(std::string(ZDQuibVitalpassAlertBundleGlue::name()), "ZDQuibVitalpassAlertBundleGlue");
}

TEST(AccessGlue, PreValidationAnswersTheRuntimesCheckSetting) {
  EXPECT_TRUE(orv::testing::finishes_in_child(
      [] {
        StandInRuntime rt;
        rt.checks = false;
        // Starts true, so only a pre-validation that really answers false can make the run
        // succeed.
        bool answered = true;
        // The runtime is asked whether to check; the glue passes its answer on.
        struct Spy : StandInRuntime {
          bool* answer;
          void perform_validations(ValidationRequest r) override {
            *answer = r.pre_validation(settings);
            // Installs whatever the answer was, so the run also shows that the install step works
            // without validations.
            r.install_safe_categories();
            installed_count = installed.size();
          }
          size_t installed_count = 0;
        } spy;
        spy.checks = false;
        // Must be set before the glue is initialised, because Spy writes through this pointer
        // during that call.
        spy.answer = &answered;
        ZDQuibAlarmKuvoUIGlue::accessibilityInitializeBundle(spy);
        return !answered && spy.installed_count == 1 ? 0 : 1;
      },
      std::chrono::seconds(20)));
}

}  // namespace
