// The platform's support bundle, as the trampoline uses it for bundle jobs.
//
// The bundle's module sits at kSupportBundlePath (a device path) and exports
// relq_support_do_role_account. This system builds a stand-in of it (support_bundle_module.cc,
// target relq_support_bundle) that reads its settings from kSupportBundleInfo, a property
// list of the device directory: "RoleAccount" (the user name of the role account) and
// "RoleProgram" (the device path of the program bundle jobs run). The call switches the
// calling process to the account (its primary group, its supplementary groups, then the
// user) and answers the program.
#pragma once

#define kSupportBundlePath "/usr/lib/relq/support.bundle/support"
#define kSupportBundleInfo "/usr/lib/relq/support.bundle/Info.plist"
#define kSupportRoleAccountSymbol "relq_support_do_role_account"

#ifdef __cplusplus
extern "C" {
#endif

// 0 on success with *program set (malloc'd, the caller frees it). Otherwise non-zero, with
// *message set (malloc'd) when the failure has something to say, else NULL.
typedef int (*relq_support_role_account_fn)(char** program, char** message);
int relq_support_do_role_account(char** program, char** message);

#ifdef __cplusplus
}
#endif
