// Keeping a long-lived process's database preferences current.
//
// The webmail changes its preference rows (`vq60_prefs`, `vq60_krv_prefs`)
// while the launcher and its children run.  Before a session, a child whose
// preferences were read (or found unchanged) more than
// `prefs_refresh_interval` seconds ago (default 5; 0 before every session)
// asks the database for a digest of the rows in one statement, and reads
// them again only when it changed.  A changed value is set aside, not
// freed: what a caller kept from Get() stays valid.
#pragma once

namespace Core {

// The seconds between two checks when the setting is absent.
constexpr int kDefaultPrefsRefreshInterval = 5;

// Refreshes `cfg` through `db` when the interval has passed.  A database
// error is logged and the held values stay.
void RefreshPreferencesIfDue();

}  // namespace Core
