// Providers, key containers and the key pairs they keep, provider parameters
// and random bytes.
#include "crypt_internal.h"  // first: it sets the OpenSSL API level

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "kernel_internal.h"
#include "platform/sdk/registry.h"

namespace {

// Offers three fixed crypto providers through CryptoAPI calls and keeps their RSA key pairs sealed
// in the registry. CryptAcquireContextW picks a provider description, checks or changes the
// container's registry key, and hands out a handle to a CryptProvider; the later calls start by
// looking that handle up. A provider acquired with CRYPT_VERIFYCONTEXT has an empty Path, which is
// how CryptGetUserKey knows there is no container to read. CryptKeepContainerKey writes a pair and
// CryptGetUserKey reads it back, so both must agree on value name, binding and the layout of the
// sealed bytes. Random bytes come from the kernel, small requests through a block per thread.
constexpr DWORD kTlsSsl3 = CRYPT_FLAG_SSL3 | CRYPT_FLAG_TLS1;

// The row order is the order in which PP_ENUMALGS reports the algorithms, and CryptProviderKnows
// treats a missing row as an unsupported algorithm. The three numbers after the id are the
// default, minimum and maximum length in bits. The length before a short name counts its
// terminating zero, so "DES" has 4.
const PROV_ENUMALGS_EX kEnhancedAlgorithms[] = {
    {CALG_DES, 56, 56, 56, 0, 4, "DES", 35, "Data Encryption Standard (DES)"},
    {CALG_3DES, 192, 192, 192, kTlsSsl3, 5, "3DES", 21, "Three Key Triple DES"},
    // The device's enhanced provider has AES (but no SHA-256).
    {CALG_AES_128, 128, 128, 128, 0, 8, "AES 128", 39, "Advanced Encryption Standard (AES-128)"},
    {CALG_AES_256, 256, 256, 256, 0, 8, "AES 256", 39, "Advanced Encryption Standard (AES-256)"},
    {CALG_SHA1, 160, 160, 160, CRYPT_FLAG_SIGNING, 6, "SHA-1", 30, "Secure Hash Algorithm (SHA-1)"},
    {CALG_MD4, 128, 128, 128, 0, 4, "MD4", 23, "Message Digest 4 (MD4)"},
    {CALG_MD5, 128, 128, 128, CRYPT_FLAG_SIGNING, 4, "MD5", 23, "Message Digest 5 (MD5)"},
    {CALG_RSA_SIGN, 1024, 512, 16384, kTlsSsl3 | CRYPT_FLAG_SIGNING, 9, "RSA_SIGN", 14, "RSA Signature"},
    {CALG_RSA_KEYX, 1024, 512, 16384, kTlsSsl3, 9, "RSA_KEYX", 17, "RSA Key Exchange"},
};

// Unlike the enhanced table, this one has no 3DES or AES row, RSA defaults to 512 bits, and key
// exchange keys stop at 1024 bits while signature keys may reach 16384.
const PROV_ENUMALGS_EX kBaseAlgorithms[] = {
    {CALG_DES, 56, 56, 56, 0, 4, "DES", 35, "Data Encryption Standard (DES)"},
    {CALG_SHA1, 160, 160, 160, CRYPT_FLAG_SIGNING, 6, "SHA-1", 30, "Secure Hash Algorithm (SHA-1)"},
    {CALG_MD4, 128, 128, 128, 0, 4, "MD4", 23, "Message Digest 4 (MD4)"},
    {CALG_MD5, 128, 128, 128, CRYPT_FLAG_SIGNING, 4, "MD5", 23, "Message Digest 5 (MD5)"},
    {CALG_RSA_SIGN, 512, 512, 16384, kTlsSsl3 | CRYPT_FLAG_SIGNING, 9, "RSA_SIGN", 14, "RSA Signature"},
    {CALG_RSA_KEYX, 512, 512, 1024, kTlsSsl3, 9, "RSA_KEYX", 17, "RSA Key Exchange"},
};

// Without RSA or single DES rows, CryptProviderKnows refuses those algorithms for this provider.
const PROV_ENUMALGS_EX kDssDhAlgorithms[] = {
    {CALG_3DES, 192, 192, 192, kTlsSsl3, 5, "3DES", 21, "Three Key Triple DES"},
    {CALG_SHA1, 160, 160, 160, CRYPT_FLAG_SIGNING, 6, "SHA-1", 30, "Secure Hash Algorithm (SHA-1)"},
    {CALG_MD5, 128, 128, 128, CRYPT_FLAG_SIGNING, 4, "MD5", 23, "Message Digest 5 (MD5)"},
};

// The last number in each row is the length of its algorithm table and must change with it: too
// large a count makes the enumeration read past the array. FindProvider picks default providers by
// position (1 and 2), so the order of these rows matters too.
const CryptProviderInfo kProviders[] = {
    {MS_ENHANCED_PROV_W, PROV_RSA_FULL, true, true, true, 1024, kEnhancedAlgorithms, 9},
    {MS_DEF_PROV_W, PROV_RSA_FULL, true, false, false, 512, kBaseAlgorithms, 6},
    {MS_ENH_DSS_DH_PROV_W, PROV_DH_SCHANNEL, false, true, false, 0, kDssDhAlgorithms, 3},
};

// Containers live below this key of HKEY_CURRENT_USER (HKEY_LOCAL_MACHINE for
// CRYPT_MACHINE_KEYSET), one subkey per provider and container.
constexpr char16_t kContainerRoot[] = u"Software\\Microsoft\\Cryptography\\UserKeys\\";
// Stands in for a container name that is null or empty.
constexpr char16_t kDefaultContainer[] = u"Default";
// Written when a container is made; a container without it is damaged.
constexpr char16_t kContainerMarker[] = u"KeySetVersion";
// QueryContainer accepts exactly this value, so changing it makes existing containers count as
// damaged.
constexpr DWORD kContainerVersion = 2;

// Only a to z are folded, by subtracting 32 (97 becomes 65). Other letters must match exactly,
// whatever the locale.
char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? (char16_t)(c - 32) : c; }

// Both strings must be non-null and end in zero. A shorter name stops the loop at its terminator,
// because zero differs from the other string's character there.
bool SameNameIgnoringCase(const char16_t* a, const char16_t* b) {
    for (;; ++a, ++b) {
        if (FoldAscii(*a) != FoldAscii(*b)) return false;
        if (*a == 0) return true;
    }
}

// Returns 0 with *info set, or an error with *info null. The type is checked before the name, so a
// bad type is reported even when the name is unknown.
DWORD FindProvider(LPCWSTR name, DWORD type, const CryptProviderInfo** info) {
    *info = nullptr;
    if (type == 0 || type > 999) return (DWORD)NTE_BAD_PROV_TYPE;
    // Without a name the type alone decides. PROV_RSA_FULL gives the 512-bit base provider, not
    // the enhanced one, which has to be asked for by name.
    if (name == nullptr || *name == 0) {
        // The type's default provider.
        if (type == PROV_RSA_FULL) *info = &kProviders[1];
        if (type == PROV_DH_SCHANNEL) *info = &kProviders[2];
        return *info ? 0 : (DWORD)NTE_PROV_TYPE_NOT_DEF;
    }
    for (const CryptProviderInfo& candidate : kProviders) {
        if (!SameNameIgnoringCase(candidate.Name, name)) continue;
        // A known name with the wrong type gets its own error: the enhanced provider's name with
        // PROV_DH_SCHANNEL ends here, while an unknown name runs through the loop to
        // NTE_KEYSET_NOT_DEF.
        if (candidate.Type != type) return (DWORD)NTE_PROV_TYPE_NO_MATCH;
        *info = &candidate;
        return 0;
    }
    return (DWORD)NTE_KEYSET_NOT_DEF;
}

// Damaged is kept apart from Absent because CryptAcquireContextW treats them differently: a
// damaged container can be deleted, but it cannot be opened, and it blocks making a new one of the
// same name.
enum class ContainerState { Absent, Damaged, Present };

// Closes the registry key on every way out of a scope. Copying one would close the same handle
// twice.
struct RegKey {
    HKEY Handle = nullptr;
    ~RegKey() {
        if (Handle) RegCloseKey(Handle);
    }
};

ContainerState QueryContainer(HKEY root, const std::u16string& path) {
    RegKey key;
    LONG status = RegOpenKeyExW(root, (LPCWSTR)path.c_str(), 0, KEY_READ, &key.Handle);
    if (status == ERROR_FILE_NOT_FOUND) return ContainerState::Absent;
    // A key that exists but cannot be opened, for instance for lack of access, counts as damaged
    // rather than absent, so that nobody tries to create it again.
    if (status != ERROR_SUCCESS) return ContainerState::Damaged;
    DWORD type = 0, value = 0, size = sizeof(value);
    status = RegQueryValueExW(key.Handle, (LPCWSTR)kContainerMarker, nullptr, &type, (LPBYTE)&value, &size);
    // Type and size are checked along with the number, because the query would also succeed for a
    // value of another type that fits in four bytes.
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value) || value != kContainerVersion) {
        return ContainerState::Damaged;
    }
    return ContainerState::Present;
}

// The key is made first and its marker second. If the marker cannot be written, the key stays
// behind without it; QueryContainer then reports it as damaged, and CRYPT_DELETEKEYSET can remove
// it.
DWORD CreateContainer(HKEY root, const std::u16string& path) {
    RegKey key;
    DWORD disposition = 0;
    if (RegCreateKeyExW(root, (LPCWSTR)path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &key.Handle, &disposition) != ERROR_SUCCESS) {
        return (DWORD)NTE_FAIL;
    }
    DWORD value = kContainerVersion;
    if (RegSetValueExW(key.Handle, (LPCWSTR)kContainerMarker, 0, REG_DWORD, (const BYTE*)&value, sizeof(value)) !=
        ERROR_SUCCESS) {
        return (DWORD)NTE_FAIL;
    }
    return 0;
}

// A container keeps each pair sealed for this device, bound to the container
// and key spec so that a sealed pair copied elsewhere does not open. The
// sealed bytes are the key's flags (4 bytes, little-endian), then its
// PRIVATEKEYBLOB.
const char16_t* KeyPairValueName(ALG_ID algorithm) {
    // Anything but CALG_RSA_SIGN gets the exchange name. These names are stored in the registry
    // and are also part of the binding, so after a rename existing pairs would neither be found
    // nor open.
    return algorithm == CALG_RSA_SIGN ? u"SignatureKeyPair" : u"ExchangeKeyPair";
}

// The result is the container's path plus the value name, ending for example in
// \Default\SignatureKeyPair. Sealing and opening pass it as entropy, so it has to come out
// identical both times.
std::u16string KeyPairBinding(const CryptProvider& provider, ALG_ID algorithm) {
    return provider.Path + u"\\" + KeyPairValueName(algorithm);
}

// Owns a buffer that must be released with LocalFree. It is wiped first, since in CryptGetUserKey
// it holds an unsealed private key.
struct LocalBlob {
    DATA_BLOB Value = {};
    ~LocalBlob() {
        if (Value.pbData != nullptr) {
            OPENSSL_cleanse(Value.pbData, Value.cbData);
            LocalFree(Value.pbData);
        }
    }
};

// Accepts 1 to 255 UTF-16 units. A backslash is refused because the name becomes one component of
// a registry path, and a separator in it would lead to a different key.
bool ValidContainerName(const std::u16string& name) {
    if (name.empty() || name.size() > 255) return false;
    for (char16_t c : name) {
        if (c == u'\\') return false;
    }
    return true;
}

}  // namespace

namespace {

// getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
// until the buffer is full. On false the buffer may be partly filled and must not be used.
bool KernelRandomBytes(BYTE* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = getrandom(buffer + done, length - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

// Small requests are served from a block drawn from the kernel per thread:
// a system call for every nonce and key was most of what they cost. What is
// handed out is wiped from the block at once, so the block only ever holds
// bytes nobody has used; it needs no destructor, and so has no end of life
// after which a late call could find it wiped. A forked child never hands
// out what its parent's block held.
constexpr size_t kRandomBlockSize = 1024;
// Requests of up to and including 256 bytes use the block, so one refill serves at least four of
// them.
constexpr size_t kLargestFromBlock = 256;

// Used is the offset of the first byte not yet handed out. It starts at the block's size, which
// means empty, so a thread's first request draws from the kernel.
struct RandomBlock {
    BYTE Bytes[kRandomBlockSize];
    size_t Used = kRandomBlockSize;
    uint64_t Forks = 0;
};

// One block per thread, so no lock is needed and two threads cannot be given the same bytes.
thread_local RandomBlock t_randomBlock;

}  // namespace

bool CryptRandomBytes(BYTE* buffer, size_t length) {
    // Without a count of forks a child could hand out its parent's bytes.
    uint64_t forks = 0;
    if (length > kLargestFromBlock || !NbkForkCount(&forks)) return KernelRandomBytes(buffer, length);
    RandomBlock& block = t_randomBlock;
    // A changed count means this process was forked since the block was filled. The inherited
    // bytes are dropped, and setting Used to the block size forces the refill below.
    if (block.Forks != forks) {
        explicit_bzero(block.Bytes, sizeof(block.Bytes));
        block.Used = kRandomBlockSize;
        block.Forks = forks;
    }
    // A remainder that is too short is thrown away, not combined with new bytes. With Used at 1000
    // only 24 bytes are left, so a request for 32 refills the whole block and takes bytes 0 to 31.
    if (kRandomBlockSize - block.Used < length) {
        if (!KernelRandomBytes(block.Bytes, kRandomBlockSize)) return false;
        block.Used = 0;
    }
    std::memcpy(buffer, block.Bytes + block.Used, length);
    explicit_bzero(block.Bytes + block.Used, length);
    block.Used += length;
    return true;
}

// Handles run 0x10000, 0x10008 and so on, atomically across threads. Starting above zero leaves 0
// free to mean no handle, as the callers' cleared output parameters do.
ULONG_PTR NbkCryptNextHandle() {
    static std::atomic<ULONG_PTR> next{0x10000};
    return next.fetch_add(8);
}

bool CryptProviderKnows(const CryptProviderInfo* info, ALG_ID algorithm) {
    for (DWORD i = 0; i < info->AlgorithmCount; ++i) {
        if (info->Algorithms[i].aiAlgid == algorithm) return true;
    }
    return false;
}

// Follows the CryptoAPI size convention. A null pbData only asks for the size; a buffer that is
// too small gets the needed size and ERROR_MORE_DATA, with nothing copied. For an 8-byte value and
// a length of 4, the length becomes 8 and the call fails.
BOOL CryptCopyOut(const void* value, DWORD size, BYTE* pbData, DWORD* pdwDataLen) {
    if (pdwDataLen == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    if (pbData == nullptr) {
        *pdwDataLen = size;
        return TRUE;
    }
    if (*pdwDataLen < size) {
        *pdwDataLen = size;
        return CryptFail(ERROR_MORE_DATA);
    }
    std::memcpy(pbData, value, size);
    *pdwDataLen = size;
    return TRUE;
}

// Flags and names are checked before the registry is touched, and *phProv is cleared early, so it
// stays 0 on each later failure and after a deletion.
NBK_PLATFORM_API BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                                                  DWORD dwProvType, DWORD dwFlags) {
    NBK_CRYPT_ENTRY("CryptAcquireContextW");
    if (phProv == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    *phProv = 0;
    constexpr DWORD known = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET |
                            CRYPT_SILENT;
    if ((dwFlags & ~known) != 0) return CryptFail((DWORD)NTE_BAD_FLAGS);
    if ((dwFlags & CRYPT_NEWKEYSET) && (dwFlags & CRYPT_DELETEKEYSET)) return CryptFail((DWORD)NTE_BAD_FLAGS);

    const CryptProviderInfo* info = nullptr;
    DWORD error = FindProvider(szProvider, dwProvType, &info);
    if (error != 0) return CryptFail(error);

    auto provider = std::make_shared<CryptProvider>();
    provider->Info = info;
    // CRYPT_VERIFYCONTEXT consists of several bits, so the whole mask is compared instead of
    // testing for any one of them.
    if ((dwFlags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
        // Such a context has no container, so naming one, even with an empty string, or asking to
        // make or delete one is an error. Root and Path are left unset.
        if (szContainer != nullptr || (dwFlags & (CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET))) {
            return CryptFail((DWORD)NTE_BAD_FLAGS);
        }
        *phProv = CryptAddHandle(std::move(provider));
        return TRUE;
    }

    std::u16string container = (szContainer && *szContainer) ? std::u16string(szContainer) : kDefaultContainer;
    if (!ValidContainerName(container)) return CryptFail((DWORD)NTE_BAD_KEYSET_PARAM);
    HKEY root = (dwFlags & CRYPT_MACHINE_KEYSET) ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    std::u16string path = std::u16string(kContainerRoot) + info->Name + u"\\" + container;
    ContainerState state = QueryContainer(root, path);

    if (dwFlags & CRYPT_DELETEKEYSET) {
        // Only an absent container is refused here. A damaged one goes on to be deleted, which is
        // the way to clear its name for CRYPT_NEWKEYSET.
        if (state == ContainerState::Absent) return CryptFail((DWORD)NTE_BAD_KEYSET);
        if (RegDeleteKeyW(root, (LPCWSTR)path.c_str()) != ERROR_SUCCESS) return CryptFail((DWORD)NTE_FAIL);
        return TRUE;  // no context is returned
    }
    if (dwFlags & CRYPT_NEWKEYSET) {
        // A damaged container also counts as existing and is not repaired or overwritten.
        if (state != ContainerState::Absent) return CryptFail((DWORD)NTE_EXISTS);
        error = CreateContainer(root, path);
        if (error != 0) return CryptFail(error);
    } else if (state != ContainerState::Present) {
        return CryptFail((DWORD)NTE_BAD_KEYSET);
    }
    provider->Container = container;
    provider->Root = root;
    provider->Path = path;
    *phProv = CryptAddHandle(std::move(provider));
    return TRUE;
}

// Seals the pair and stores it in the provider's container, replacing an earlier pair of the same
// key spec. The provider must have been acquired with a container, as Root and Path say where to
// write. The registry is opened only after sealing has worked, so a failure before that leaves the
// old pair in place.
DWORD CryptKeepContainerKey(const CryptProvider& provider, CryptKey* key) {
    const DWORD blobSize = CryptRsaBlobSize(*key, true);
    SecretBytes plain(4 + blobSize);
    const DWORD flags = key->Flags;
    std::memcpy(plain.data(), &flags, 4);
    DWORD error = CryptWriteRsaBlob(key, true, plain.data() + 4);
    if (error != 0) return error;
    const std::u16string binding = KeyPairBinding(provider, key->Algorithm);
    DATA_BLOB in = {(DWORD)plain.Bytes.size(), plain.data()};
    DATA_BLOB entropy = {(DWORD)(binding.size() * sizeof(char16_t)), (BYTE*)binding.data()};
    LocalBlob sealed;
    error = CryptSealForDevice(&in, &entropy, &sealed.Value);
    if (error != 0) return error;
    RegKey container;
    // The key is opened, not created, so a container deleted in the meantime makes this fail
    // instead of coming back without its marker.
    if (RegOpenKeyExW(provider.Root, (LPCWSTR)provider.Path.c_str(), 0, KEY_ALL_ACCESS, &container.Handle) !=
            ERROR_SUCCESS ||
        RegSetValueExW(container.Handle, (LPCWSTR)KeyPairValueName(key->Algorithm), 0, REG_BINARY,
                       sealed.Value.pbData, sealed.Value.cbData) != ERROR_SUCCESS) {
        return (DWORD)NTE_FAIL;
    }
    return 0;
}

// Reads the sealed pair afresh on each call and returns a new handle for it. A missing pair gives
// NTE_NO_KEY, whereas one that is there but does not open or parse gives NTE_KEYSET_ENTRY_BAD.
NBK_PLATFORM_API BOOL WINAPI CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    NBK_CRYPT_ENTRY("CryptGetUserKey");
    if (phUserKey == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    *phUserKey = 0;
    std::shared_ptr<CryptProvider> provider = CryptFindHandle<CryptProvider>(hProv);
    if (provider == nullptr) return CryptFail((DWORD)NTE_BAD_UID);
    if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return CryptFail((DWORD)NTE_BAD_KEY);
    // An empty Path marks a context without a container, and a provider without RSA has no pairs
    // of this kind.
    if (provider->Path.empty() || !provider->Info->Rsa) return CryptFail((DWORD)NTE_NO_KEY);
    const ALG_ID algorithm = dwKeySpec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX;

    RegKey container;
    LONG status = RegOpenKeyExW(provider->Root, (LPCWSTR)provider->Path.c_str(), 0, KEY_READ, &container.Handle);
    if (status == ERROR_FILE_NOT_FOUND) return CryptFail((DWORD)NTE_BAD_KEYSET);  // deleted meanwhile
    if (status != ERROR_SUCCESS) return CryptFail((DWORD)NTE_FAIL);
    DWORD type = 0, size = 0;
    // The first query gets only type and size. The second fills the buffer and sets size to the
    // bytes actually read, which is why size and not the vector's length goes into the blob below.
    status = RegQueryValueExW(container.Handle, (LPCWSTR)KeyPairValueName(algorithm), nullptr, &type, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) return CryptFail((DWORD)NTE_NO_KEY);
    if (status != ERROR_SUCCESS || type != REG_BINARY) return CryptFail((DWORD)NTE_KEYSET_ENTRY_BAD);
    std::vector<BYTE> stored(size);
    if (RegQueryValueExW(container.Handle, (LPCWSTR)KeyPairValueName(algorithm), nullptr, &type, stored.data(),
                         &size) != ERROR_SUCCESS) {
        return CryptFail((DWORD)NTE_FAIL);
    }
    const std::u16string binding = KeyPairBinding(*provider, algorithm);
    DATA_BLOB in = {size, stored.data()};
    DATA_BLOB entropy = {(DWORD)(binding.size() * sizeof(char16_t)), (BYTE*)binding.data()};
    LocalBlob plain;
    DWORD error = CryptOpenSealedForDevice(&in, &entropy, &plain.Value);
    // Running out of memory says nothing about the stored pair, so it is passed on instead of
    // being reported as a bad entry.
    if (error == ERROR_NOT_ENOUGH_MEMORY) return CryptFail(error);
    // The flags take the first 4 bytes, and anything shorter would make the subtraction below wrap
    // around.
    if (error != 0 || plain.Value.cbData < 4) return CryptFail((DWORD)NTE_KEYSET_ENTRY_BAD);
    DWORD flags = 0;
    std::memcpy(&flags, plain.Value.pbData, 4);
    std::shared_ptr<CryptKey> key;
    // The blob names its own algorithm. Comparing it with the one asked for keeps an exchange key
    // from being returned as a signature key, or the other way round.
    if (CryptReadRsaBlob(provider->Info, plain.Value.pbData + 4, plain.Value.cbData - 4, true, flags, &key) != 0 ||
        key->Algorithm != algorithm) {
        return CryptFail((DWORD)NTE_KEYSET_ENTRY_BAD);
    }
    *phUserKey = CryptAddHandle(key);
    return TRUE;
}

// The flags are checked first, so a call with bad flags leaves the handle valid. A call still
// running on another thread holds its own shared pointer to the provider.
NBK_PLATFORM_API BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    NBK_CRYPT_ENTRY("CryptReleaseContext");
    if (dwFlags != 0) return CryptFail((DWORD)NTE_BAD_FLAGS);
    if (CryptRemoveHandle<CryptProvider>(hProv) == nullptr) return CryptFail((DWORD)NTE_BAD_UID);
    return TRUE;
}

NBK_PLATFORM_API BOOL WINAPI CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                               DWORD dwFlags) {
    NBK_CRYPT_ENTRY("CryptGetProvParam");
    std::shared_ptr<CryptProvider> provider = CryptFindHandle<CryptProvider>(hProv);
    if (provider == nullptr) return CryptFail((DWORD)NTE_BAD_UID);
    if (pdwDataLen == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    const CryptProviderInfo* info = provider->Info;

    switch (dwParam) {
        case PP_ENUMALGS:
        case PP_ENUMALGS_EX: {
            if (dwFlags != 0 && dwFlags != CRYPT_FIRST) return CryptFail((DWORD)NTE_BAD_FLAGS);
            // The position belongs to the provider object, so threads enumerating through the same
            // handle are kept from reading and advancing it at once.
            std::lock_guard<std::mutex> guard(provider->Lock);
            // Both forms of the query share one position, so mixing them continues the same walk.
            // With the base provider's 6 rows, the call after the sixth copy finds index 6 and
            // gets ERROR_NO_MORE_ITEMS until CRYPT_FIRST starts again.
            DWORD index = (dwFlags & CRYPT_FIRST) ? 0 : provider->EnumIndex;
            if (index >= info->AlgorithmCount) return CryptFail(ERROR_NO_MORE_ITEMS);
            const PROV_ENUMALGS_EX& entry = info->Algorithms[index];
            BOOL copied;
            if (dwParam == PP_ENUMALGS_EX) {
                copied = CryptCopyOut(&entry, sizeof(entry), pbData, pdwDataLen);
            } else {
                // The short form has a single length field, which gets the default length; the
                // minimum, maximum and protocols are dropped.
                PROV_ENUMALGS shortEntry = {};
                shortEntry.aiAlgid = entry.aiAlgid;
                shortEntry.dwBitLen = entry.dwDefaultLen;
                shortEntry.dwNameLen = entry.dwNameLen;
                std::memcpy(shortEntry.szName, entry.szName, sizeof(shortEntry.szName));
                copied = CryptCopyOut(&shortEntry, sizeof(shortEntry), pbData, pdwDataLen);
            }
            // A size query does not move the enumeration on.
            if (copied && pbData != nullptr) provider->EnumIndex = index + 1;
            return copied;
        }
        case PP_NAME:
        case PP_CONTAINER: {
            if (dwFlags != 0) return CryptFail((DWORD)NTE_BAD_FLAGS);
            // A context without a container has an empty name here and returns just the
            // terminating zero.
            const std::u16string wide = dwParam == PP_NAME ? std::u16string(info->Name) : provider->Container;
            std::string narrow;
            // The result is a byte string, so each UTF-16 unit outside ASCII becomes one question
            // mark; a surrogate pair gives two.
            for (char16_t c : wide) narrow.push_back(c < 0x80 ? (char)c : '?');
            return CryptCopyOut(narrow.c_str(), (DWORD)narrow.size() + 1, pbData, pdwDataLen);
        }
        case PP_PROVTYPE: {
            if (dwFlags != 0) return CryptFail((DWORD)NTE_BAD_FLAGS);
            DWORD type = info->Type;
            return CryptCopyOut(&type, sizeof(type), pbData, pdwDataLen);
        }
        default:
            return CryptFail((DWORD)NTE_BAD_TYPE);
    }
}

NBK_PLATFORM_API BOOL WINAPI CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    NBK_CRYPT_ENTRY("CryptGenRandom");
    if (CryptFindHandle<CryptProvider>(hProv) == nullptr) return CryptFail((DWORD)NTE_BAD_UID);
    // Asking for nothing succeeds even with a null buffer, but only after the handle has been
    // checked.
    if (dwLen == 0) return TRUE;
    if (pbBuffer == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    return CryptRandomBytes(pbBuffer, dwLen) ? TRUE : CryptFail((DWORD)NTE_FAIL);
}

// Adds up open providers, hashes and keys. Each table is locked only while it is counted, so no
// two of these locks are held together here, and the sum may mix moments if other threads open or
// close handles.
NBK_PLATFORM_API DWORD NbkCryptOpenHandleCount(void) {
    size_t count = 0;
    {
        auto& table = CryptTable<CryptProvider>();
        std::lock_guard<std::mutex> guard(table.Lock);
        count += table.Objects.size();
    }
    count += CryptOpenHashCount();
    {
        auto& table = CryptTable<CryptKey>();
        std::lock_guard<std::mutex> guard(table.Lock);
        count += table.Objects.size();
    }
    return (DWORD)count;
}

// Sizes are in bytes, and 0 means the algorithm is not a block cipher handled here; CryptBlockSize
// relies on that zero.
DWORD CryptBlockKeySize(ALG_ID algorithm) {
    switch (algorithm) {
        case CALG_DES:
            return kDesKeySize;
        case CALG_3DES:
            return kTripleDesKeySize;
        case CALG_AES_128:
            return 16;
        case CALG_AES_256:
            return 32;
        default:
            return 0;
    }
}

DWORD CryptBlockSize(ALG_ID algorithm) {
    if (algorithm == CALG_AES_128 || algorithm == CALG_AES_256) return 16;
    // DES and 3DES share the same 8-byte block, so one constant serves both.
    return CryptBlockKeySize(algorithm) != 0 ? kTripleDesBlockSize : 0;
}

// A row in the algorithm table is not enough: 3DES and AES also need the provider's own switch.
// Hash and RSA ids have rows too, and the last comparison turns them away.
bool CryptProviderMakesBlockKeys(const CryptProviderInfo* info, ALG_ID algorithm) {
    if (!CryptProviderKnows(info, algorithm)) return false;
    if (algorithm == CALG_3DES) return info->TripleDes;
    if (algorithm == CALG_AES_128 || algorithm == CALG_AES_256) return info->Aes;
    return algorithm == CALG_DES;
}
