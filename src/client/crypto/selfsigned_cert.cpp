/*
 * Builds a P-256 key and a certificate signed with it, then writes both as PEM, the certificate
 * first and the key last. The steps run in one function with a single exit that reports a failure
 * and frees what was made. The key takes a path of its own through a temporary file and a rename.
 */
#include "selfsigned_cert.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "crypto_core.h"

/* Writes the private key to a new 0600 file beside path and renames it into
 * place, so the key is never readable by others, even for a moment and even
 * when path already existed with a wider mode. */
static int write_private_key_file(const char *path, EVP_PKEY *key) {
    // The temporary name shares the directory of path, because rename cannot move a file across
    // file systems.
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC); /* mode 0600 */
    if (fd < 0) return -1;
    FILE *f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        unlink(tmp.c_str());
        return -1;
    }
    // The data is flushed and synced before the rename, so path does not come to name a file whose
    // contents are not yet on disk.
    int ok = PEM_write_PrivateKey(f, key, NULL, NULL, 0, NULL, NULL) == 1 && fflush(f) == 0 && fsync(fd) == 0;
    // fclose comes first in the expression so that the stream is closed even after a failed write;
    // it also closes fd.
    ok = (fclose(f) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

static bool ascii_printable(const char *s) {
    if (!*s) return false;
    for (; *s; s++)
        if ((unsigned char)*s < 0x20 || (unsigned char)*s > 0x7E) return false;
    return true;
}

int selfsigned_cert(const char *cert_path, const char *key_path, const char *common_name) {
    if (!cert_path || !key_path || !common_name || !ascii_printable(common_name)) return CRYPTO_BADARG;
    int rc = CRYPTO_ERR;
    X509 *x = NULL;
    FILE *cf = NULL;
    EVP_PKEY *key = EVP_PKEY_Q_keygen(NULL, NULL, "EC", "P-256");
    X509_NAME *name = NULL;
    if (!key || !(x = X509_new())) goto done;
    if (X509_set_version(x, X509_VERSION_3) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(x), 1) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(x), 0) || !X509_gmtime_adj(X509_getm_notAfter(x), 315360000L))
        goto done;
    // The name belongs to the certificate and is not freed separately. Using it as the issuer too
    // makes the certificate self-signed, and signing comes last because it covers the fields set
    // before it.
    name = X509_get_subject_name(x);
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)common_name, -1, -1, 0) != 1 ||
        X509_set_issuer_name(x, name) != 1 || X509_set_pubkey(x, key) != 1 || X509_sign(x, key, EVP_sha256()) <= 0)
        goto done;
    cf = fopen(cert_path, "we");
    if (!cf) goto done;
    if (PEM_write_X509(cf, x) != 1) goto done;
    if (fclose(cf) != 0) {
        // fclose releases the stream even when it fails, so the pointer is cleared to keep the
        // exit path from closing it twice.
        cf = NULL;
        goto done;
    }
    cf = NULL;
    if (write_private_key_file(key_path, key) != 0) goto done;
    rc = CRYPTO_OK;
done:
    if (rc != CRYPTO_OK) crypto_report_error("selfsigned_cert");
    if (cf) fclose(cf);
    X509_free(x);
    EVP_PKEY_free(key);
    return rc;
}
