// Owning wrappers for OpenSSL's libcrypto handles, for the programs that link it
// (tessarin-announce). Fill them with out_ptr (handles.h) or adopt what a *_new returns.
#pragma once

#include <memory>

#include <openssl/evp.h>

struct EvpMdCtxDeleter {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
// A digest's context: EVP_MD_CTX_new's, freed with what it holds.
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter>;
