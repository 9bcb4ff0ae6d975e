/*
 * Fills the two list boxes and edits the hash list through one shared walk over the ROOT store.
 * WalkRootStore opens a provider and the store, hands certificates with their positions to a
 * visitor, and closes both again. VisitForList turns certificates into list items, while
 * VisitForPosition hashes the single one asked for. The position kept as item data uses the same
 * numbering by which AddTrustedCa and RemoveTrustedCa get back to a hash.
 */
#include "trust/trusted_ca_list.h"

#include "tls/crypto_services.h"
#include "trust/certificate_name.h"
#include "trust/temporary_provider.h"

namespace {

DWORD UsableCount(DWORD count) {
    return count < MAX_TRUSTED_CAS ? count : MAX_TRUSTED_CAS;
}

// What one walk over the store is for; `result` follows the last read.
struct StoreWalk {
    // Filled in by WalkRootStore and released before it returns, so it is valid only inside Visit.
    HCRYPTPROV Provider;
    DWORD Result;
    // Called with every certificate and its position; false stops the walk.
    bool (*Visit)(StoreWalk* walk, PCCERT_CONTEXT certificate, DWORD position);
    void* Context;
};

DWORD WalkRootStore(StoreWalk* walk) {
    walk->Result = 0;
    if (AcquireTemporaryProvider(&walk->Provider) != 0) return ERROR_ENCRYPTION_FAILED;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, TEXT("ROOT"));
    if (store == nullptr) {
        CryptReleaseContext(walk->Provider, 0);
        return ERROR_CANTOPEN;
    }
    PCCERT_CONTEXT certificate = nullptr;
    DWORD position = 0;
    // CertEnumCertificatesInStore frees the context passed in as the previous one, so only a walk
    // that stops early has to free its certificate itself.
    while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
        // Every certificate takes its place, also one that cannot be read.
        ++position;
        if (!walk->Visit(walk, certificate, position)) {
            CertFreeCertificateContext(certificate);
            break;
        }
    }
    CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
    CryptReleaseContext(walk->Provider, 0);
    return walk->Result;
}

// The certificate's SHA-1 into `hash`; false (with walk->Result set) when it
// cannot be made.
bool ReadHash(StoreWalk* walk, PCCERT_CONTEXT certificate, BYTE* hash) {
    BYTE* digest = nullptr;
    DWORD digestLength = 0;
    walk->Result = HashSha1(walk->Provider, certificate->pbCertEncoded, certificate->cbCertEncoded, &digest,
                            &digestLength);
    if (walk->Result != 0) return false;
    // The length is checked before the copy, so `hash` is written whole or not at all.
    bool usable = digest != nullptr && digestLength == TRUSTED_CA_HASH_SIZE;
    for (DWORD i = 0; usable && i < TRUSTED_CA_HASH_SIZE; ++i) hash[i] = digest[i];
    LocalFree(digest);
    if (!usable) walk->Result = ERROR_ENCRYPTION_FAILED;
    return usable;
}

bool SameHash(const BYTE* a, const BYTE* b) {
    for (DWORD i = 0; i < TRUSTED_CA_HASH_SIZE; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Index of the first entry equal to `hash`, or -1.
long FindHash(const TrustedCaHash* hashes, DWORD count, const BYTE* hash) {
    for (DWORD i = 0; i < UsableCount(count); ++i)
        if (SameHash(hashes[i], hash)) return (long)i;
    return -1;
}

// ---- filling a list box ----

struct FillContext {
    HWND ListBox;
    const TrustedCaHash* Hashes;
    DWORD Count;
    // True lists the certificates whose hash is found in Hashes, false those whose hash is not.
    bool Trusted;  // which of the two lists
};

void AddItem(HWND listBox, LPCWSTR name, DWORD position) {
    // LB_ADDSTRING returns where the item landed, which in a sorted list box differs from the
    // store's order, so the position has to travel as item data. A negative result is an error and
    // leaves no item to tag.
    LRESULT index = SendMessageW(listBox, LB_ADDSTRING, 0, (LPARAM)name);
    if (index >= 0) SendMessageW(listBox, LB_SETITEMDATA, (WPARAM)index, (LPARAM)position);
}

// The trusted list reads the name first, the candidate list the hash first,
// each skipping a certificate at the first read that fails.
bool VisitForList(StoreWalk* walk, PCCERT_CONTEXT certificate, DWORD position) {
    auto* fill = (FillContext*)walk->Context;
    BYTE hash[TRUSTED_CA_HASH_SIZE];
    LPWSTR name = nullptr;
    DWORD nameLength = 0;
    if (fill->Trusted) {
        walk->Result = ReadCertificateName(certificate, &name, &nameLength);
        // Returning true after a failed read keeps one unreadable certificate from cutting off
        // those after it.
        if (walk->Result != 0) return true;
        if (ReadHash(walk, certificate, hash) && FindHash(fill->Hashes, fill->Count, hash) >= 0)
            AddItem(fill->ListBox, name, position);
        LocalFree(name);
        return true;
    }
    // The order of the operands matters: FindHash must not see a hash that ReadHash left unfilled.
    // The name is read only for a certificate that is going to be listed.
    if (!ReadHash(walk, certificate, hash) || FindHash(fill->Hashes, fill->Count, hash) >= 0) return true;
    walk->Result = ReadCertificateName(certificate, &name, &nameLength);
    if (walk->Result != 0) return true;
    AddItem(fill->ListBox, name, position);
    LocalFree(name);
    return true;
}

DWORD FillList(HWND listBox, const TrustedCaHash* hashes, DWORD count, bool trusted) {
    FillContext fill = {listBox, hashes, count, trusted};
    StoreWalk walk = {0, 0, VisitForList, &fill};
    return WalkRootStore(&walk);
}

// ---- the hash at a position ----

struct PositionContext {
    DWORD Position;
    BYTE Hash[TRUSTED_CA_HASH_SIZE];
    bool Found;
};

// For position 3, certificates 1 and 2 are passed over without hashing; the third is hashed and
// ends the walk, whether or not its hash could be made.
bool VisitForPosition(StoreWalk* walk, PCCERT_CONTEXT certificate, DWORD position) {
    auto* wanted = (PositionContext*)walk->Context;
    if (position != wanted->Position) return true;
    wanted->Found = ReadHash(walk, certificate, wanted->Hash);
    return false;
}

// Position 0, or one past the last certificate, reads nothing: the result is then 0 while Found
// stays false, so callers must test Found and not the result alone.
DWORD HashAtPosition(DWORD position, PositionContext* wanted) {
    *wanted = {};
    wanted->Position = position;
    StoreWalk walk = {0, 0, VisitForPosition, wanted};
    return WalkRootStore(&walk);
}

}  // namespace

DWORD FillTrustedCaList(HWND listBox, const TrustedCaHash* hashes, DWORD count) {
    // Emptied before the walk, so a failure leaves no items of an earlier fill.
    SendMessageW(listBox, LB_RESETCONTENT, 0, 0);
    if (count == 0) return 0;
    return FillList(listBox, hashes, count, true);
}

DWORD FillCandidateCaList(HWND listBox, const TrustedCaHash* hashes, DWORD count) {
    SendMessageW(listBox, LB_RESETCONTENT, 0, 0);
    return FillList(listBox, hashes, count, false);
}

DWORD AddTrustedCa(DWORD position, TrustedCaHash* hashes, DWORD* count) {
    // The record holds 20 entries; a 21st would be written past it.
    if (*count >= MAX_TRUSTED_CAS) return ERROR_INSUFFICIENT_BUFFER;
    PositionContext wanted;
    DWORD result = HashAtPosition(position, &wanted);
    if (!wanted.Found) return result;
    // The list is not searched first: a hash already in it is appended again as a separate entry.
    for (DWORD i = 0; i < TRUSTED_CA_HASH_SIZE; ++i) hashes[*count][i] = wanted.Hash[i];
    ++*count;
    return result;
}

DWORD RemoveTrustedCa(DWORD position, TrustedCaHash* hashes, DWORD* count) {
    PositionContext wanted;
    DWORD result = HashAtPosition(position, &wanted);
    if (!wanted.Found || *count == 0) return result;
    // Limiting comes before the search and the move, so with room for 20 a damaged count of 25 is
    // handled as 20 and ends as 19 after a removal.
    DWORD used = UsableCount(*count);
    long at = FindHash(hashes, used, wanted.Hash);
    if (at < 0) return result;
    // With 4 entries in use and the match at index 1, entries 2 and 3 move to 1 and 2; the last
    // slot, index 3, is then zeroed so that no second copy of its hash remains.
    for (DWORD i = (DWORD)at; i + 1 < used; ++i)
        for (DWORD b = 0; b < TRUSTED_CA_HASH_SIZE; ++b) hashes[i][b] = hashes[i + 1][b];
    for (DWORD b = 0; b < TRUSTED_CA_HASH_SIZE; ++b) hashes[used - 1][b] = 0;
    *count = used - 1;
    return result;
}
