// Forwarders from the renamed OpenSSL calls to the shared libssl.

#include "internal/tls/tls.hpp"

#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <mutex>

// The headers compiled against must be OpenSSL 3, since Load opens the library by its version 3
// name; a build against another major version stops here instead of binding symbols whose
// signatures may differ.
static_assert(OPENSSL_VERSION_MAJOR == 3, "Load opens libssl.so.3");

// X(return type, name, parameters, arguments); the declarations the headers
// made under the renamed names check every signature here.
#define TN_TLS_FUNCTIONS(X)                                                             \
  X(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))    \
  X(size_t, BIO_ctrl_pending, (BIO * b), (b))                                            \
  X(int, BIO_free, (BIO * a), (a))                                                       \
  X(int, BIO_new_bio_pair, (BIO * *b1, size_t w1, BIO** b2, size_t w2), (b1, w1, b2, w2)) \
  X(int, BIO_read, (BIO * b, void* data, int len), (b, data, len))                       \
  X(int, BIO_write, (BIO * b, const void* data, int len), (b, data, len))                \
  X(void, ERR_clear_error, (void), ())                                                   \
  X(unsigned long, ERR_get_error, (void), ())                                            \
  X(const char*, ERR_lib_error_string, (unsigned long e), (e))                           \
  X(const char*, ERR_reason_error_string, (unsigned long e), (e))                        \
  X(long, SSL_CTX_ctrl, (SSL_CTX * c, int cmd, long larg, void* parg), (c, cmd, larg, parg)) \
  X(void, SSL_CTX_free, (SSL_CTX * c), (c))                                              \
  X(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * c), (c))                   \
  X(void*, SSL_CTX_get_ex_data, (const SSL_CTX* c, int idx), (c, idx))                   \
  X(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* c), (c))                 \
  X(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* m), (m))                                   \
  X(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * c, void* u), (c, u))        \
  X(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * c), (c))                           \
  X(int, SSL_CTX_set_ex_data, (SSL_CTX * c, int idx, void* data), (c, idx, data))        \
  X(uint64_t, SSL_CTX_set_options, (SSL_CTX * c, uint64_t op), (c, op))                  \
  X(void, SSL_CTX_set_verify, (SSL_CTX * c, int mode, SSL_verify_cb cb), (c, mode, cb))  \
  X(int, SSL_accept, (SSL * s), (s))                                                     \
  X(int, SSL_connect, (SSL * s), (s))                                                    \
  X(long, SSL_ctrl, (SSL * s, int cmd, long larg, void* parg), (s, cmd, larg, parg))     \
  X(void, SSL_free, (SSL * s), (s))                                                      \
  X(X509_VERIFY_PARAM*, SSL_get0_param, (SSL * s), (s))                                  \
  X(int, SSL_get_error, (const SSL* s, int ret), (s, ret))                               \
  X(void*, SSL_get_ex_data, (const SSL* s, int idx), (s, idx))                           \
  X(int, SSL_get_shutdown, (const SSL* s), (s))                                          \
  X(SSL*, SSL_new, (SSL_CTX * c), (c))                                                   \
  X(int, SSL_read, (SSL * s, void* buf, int num), (s, buf, num))                         \
  X(int, SSL_set1_host, (SSL * s, const char* host), (s, host))                          \
  X(void, SSL_set_bio, (SSL * s, BIO* r, BIO* w), (s, r, w))                             \
  X(int, SSL_set_ex_data, (SSL * s, int idx, void* data), (s, idx, data))                \
  X(int, SSL_shutdown, (SSL * s), (s))                                                   \
  X(int, SSL_write, (SSL * s, const void* buf, int num), (s, buf, num))                  \
  X(const SSL_METHOD*, TLS_client_method, (void), ())                                    \
  X(const SSL_METHOD*, TLS_method, (void), ())                                           \
  X(const SSL_METHOD*, TLS_server_method, (void), ())                                    \
  X(int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM * p, const char* ip), (p, ip))

namespace {

// One function pointer per listed call, each named after the real function with a trailing
// underscore; all of them stay null until Load has resolved every one.
struct functions {
// For example X(int, BIO_free, (BIO * a), (a)) becomes int (*BIO_free_)(BIO * a) = nullptr; an
// operand of ## is not macro-expanded, so the header's tnssl_ rename does not reach the slot name.
#define TN_TLS_SLOT(ret, name, params, args) ret(*name##_) params = nullptr;
  TN_TLS_FUNCTIONS(TN_TLS_SLOT)
#undef TN_TLS_SLOT
};

// Written at most once, inside Load's call_once, and read by every forwarder without a lock;
// callers that returned from a successful Load see the filled pointers.
functions fns;

}  // namespace

// Each forwarder is a C-linkage definition of the renamed function that just calls through its
// slot, so tnssl_SSL_read(s, buf, num) returns fns.SSL_read_(s, buf, num).
#define TN_TLS_FORWARD(ret, name, params, args) \
  extern "C" ret tnssl_##name params { return fns.name##_ args; }
TN_TLS_FUNCTIONS(TN_TLS_FORWARD)
#undef TN_TLS_FORWARD

namespace tn::tls {

// Every call returns the same static string: the first caller does the work, concurrent callers
// wait on the once flag, and a failure is never retried.
const std::string& Load() {
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    // libssl brings libcrypto; symbols of both are found through its handle.
    void* lib = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      // The dlerror text gives the reason, such as the library not being found.
      error = std::string("tls: ") + dlerror();
      return;
    }
    // Binds into a local copy and assigns fns only after every lookup succeeded, so a missing
    // symbol leaves all slots null rather than some of them set.
    functions f;
// An operand of # is not macro-expanded either, so dlsym looks up the plain OpenSSL name, not the
// tnssl_ one.
#define TN_TLS_BIND(ret, name, params, args)                           \
  f.name##_ = reinterpret_cast<ret(*) params>(dlsym(lib, #name));      \
  if (!f.name##_) {                                                    \
    error = "tls: libssl.so.3 has no " #name;                          \
    dlclose(lib);                                                      \
    return;                                                            \
  }
    // On success the handle is never closed, which keeps the bound pointers valid for the life of
    // the process.
    TN_TLS_FUNCTIONS(TN_TLS_BIND)
#undef TN_TLS_BIND
    fns = f;
  });
  // Empty after a successful load.
  return error;
}

}  // namespace tn::tls
