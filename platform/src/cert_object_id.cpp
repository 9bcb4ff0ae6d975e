// Object identifiers in their dotted form. The ones every certificate
// carries are matched by their encoded bytes against a small table made
// once, so decoding a certificate does not run OpenSSL's general conversion
// for each algorithm and extension.
#include <openssl/objects.h>

#include <cstring>
#include <vector>

#include "cert_internal.h"

namespace {

// Converts an OpenSSL object identifier to dotted text. The first lookup with encoded bytes turns
// these strings into a static table; NbkCertObjectText scans it for an exact match and otherwise
// lets OpenSSL write the text into a local buffer.
const char* const kCommonIdentifiers[] = {
    "1.2.840.113549.1.1.1",  "1.2.840.113549.1.1.4",  "1.2.840.113549.1.1.5",  "1.2.840.113549.1.1.11",
    "1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13", "1.2.840.10045.2.1",     "2.5.29.14",
    "2.5.29.15",             "2.5.29.17",             "2.5.29.19",             "2.5.29.31",
    "2.5.29.32",             "2.5.29.35",             "2.5.29.37",             "1.3.6.1.5.5.7.1.1",
    "1.3.6.1.5.5.7.3.1",     "1.3.6.1.5.5.7.3.2",     "2.16.840.1.113730.1.1", "2.16.840.1.113730.1.13",
};

struct KnownIdentifier {
    std::vector<unsigned char> Encoded;
    const char* Text;
};

const std::vector<KnownIdentifier>& KnownIdentifiers() {
    static const std::vector<KnownIdentifier> known = [] {
        std::vector<KnownIdentifier> table;
        for (const char* text : kCommonIdentifiers) {
            ASN1_OBJECT* object = OBJ_txt2obj(text, 1);
            // An entry that cannot be converted is left out; such an identifier then takes the
            // general path.
            if (object == nullptr) continue;
            const unsigned char* data = OBJ_get0_data(object);
            table.push_back(KnownIdentifier{std::vector<unsigned char>(data, data + OBJ_length(object)), text});
            ASN1_OBJECT_free(object);
        }
        return table;
    }();
    return known;
}

}  // namespace

bool NbkCertObjectText(const ASN1_OBJECT* object, std::string* text) {
    const unsigned char* data = OBJ_get0_data(object);
    size_t length = OBJ_length(object);
    if (data != nullptr) {
        for (const KnownIdentifier& known : KnownIdentifiers()) {
            if (known.Encoded.size() == length && std::memcmp(known.Encoded.data(), data, length) == 0) {
                text->assign(known.Text);
                return true;
            }
        }
    }
    char buffer[128];
    int written = OBJ_obj2txt(buffer, sizeof(buffer), object, 1);
    // OBJ_obj2txt returns the full length even when the buffer was too small, so 128 or more means
    // the text was cut.
    if (written <= 0 || written >= (int)sizeof(buffer)) return false;
    text->assign(buffer, (size_t)written);
    return true;
}
