// Certificates read for the host's command line: the certificates of a file
// and the names and dates it shows of one. The stand-in's libcrypto is the
// only one in a process of the host, which therefore reads certificates
// through it. No device has these; the product never includes this.
#pragma once

#include "platform/sdk/types.h"

struct NbkCertNames {
    char Subject[512];  // the whole name, "/O=.../CN=..."
    char Issuer[512];
    char SubjectCommonName[256];  // the first CN; empty when the name has none
    char IssuerCommonName[256];
    char NotBefore[32];  // "YYYY-MM-DD HH:MM:SS UTC", or "(unreadable)"
    char NotAfter[32];
    char Serial[160];  // hexadecimal, upper case, "-" first when negative
    DWORD EncodedLength;  // bytes of `data` the certificate takes
};

// The certificate at the start of `data` (DER; bytes after it are left
// alone). 0, or CRYPT_E_ASN1_BADTAG when no certificate starts there.
NBK_PLATFORM_API DWORD NbkCertReadNames(const BYTE* data, DWORD length, NbkCertNames* names);

// Whether the subject of `issuer` is the issuer named in `subject`, names
// compared as X.509 compares them; the signature is not checked.
NBK_PLATFORM_API BOOL NbkCertNamesIssuer(const BYTE* issuer, DWORD issuerLength, const BYTE* subject,
                                         DWORD subjectLength);

// Calls `each` with the DER of every PEM certificate in `data`, in order,
// or, when it holds none, of the DER certificate at its start. Returns 0,
// or CRYPT_E_NOT_FOUND when `data` holds no certificate.
typedef void (*NbkCertEach)(void* context, const BYTE* der, DWORD length);
NBK_PLATFORM_API DWORD NbkCertForEachEncoded(const BYTE* data, DWORD length, NbkCertEach each, void* context);
