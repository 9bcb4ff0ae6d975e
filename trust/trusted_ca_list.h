// The profile's trusted root CAs (SHA-1 hashes) against the certificates of
// the device's "ROOT" store, which the user picks them from by name. A list
// item carries its certificate's position in the store's enumeration order
// (1 for the first), which names that certificate while the store is
// unchanged.
#pragma once

#include "platform/win32.h"
#include "profile/profile_data.h"

typedef BYTE TrustedCaHash[TRUSTED_CA_HASH_SIZE];

// Each of the four opens the ROOT store anew. Results: ERROR_ENCRYPTION_FAILED
// without a provider, ERROR_CANTOPEN when the store does not open, else the
// outcome of the last name or hash read (0 normally). A count beyond
// MAX_TRUSTED_CAS, as a damaged record may hold, is read as MAX_TRUSTED_CAS.

// Empties the list box and adds every ROOT certificate whose hash is among
// the first `count` hashes.
DWORD FillTrustedCaList(HWND listBox, const TrustedCaHash* hashes, DWORD count);
// Empties the list box and adds every ROOT certificate whose hash is not.
DWORD FillCandidateCaList(HWND listBox, const TrustedCaHash* hashes, DWORD count);

// Appends the hash of the certificate at `position`; *count grows by one. A
// full list is left as it is: ERROR_INSUFFICIENT_BUFFER.
DWORD AddTrustedCa(DWORD position, TrustedCaHash* hashes, DWORD* count);
// Removes the first entry equal to the hash of the certificate at
// `position`, moving the later ones down; *count shrinks by one. A position
// that names no certificate, or a hash not in the list, changes nothing.
DWORD RemoveTrustedCa(DWORD position, TrustedCaHash* hashes, DWORD* count);
