#pragma once
// Error values of the vault store that callers test by identity. Wrapped
// forms keep them recognisable to base::Is.

#include "base/error.hpp"

namespace velmorane::vault {

extern const base::Error ErrNotFound;          // "vault: not found"
extern const base::Error ErrLocked;            // "vault: locked"
extern const base::Error ErrMasterLocked;      // "vault: master identity is locked"
extern const base::Error ErrRecordLimit;       // "vault: record limit reached"
extern const base::Error ErrRecordTooLarge;    // "vault: record is too large"
extern const base::Error ErrDecryptionFailed;  // wrong key or altered data
extern const base::Error ErrNoMaster;          // "vault: no master password set"
extern const base::Error ErrMasterExists;      // "vault: master password already set"

}  // namespace velmorane::vault
