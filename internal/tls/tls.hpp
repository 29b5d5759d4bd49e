#pragma once

// The OpenSSL functions that Asio's TLS streams call, renamed to the
// forwarders of tls.cpp, which reach the shared libssl once Load() opened it.
// Linked in statically, OpenSSL's tables were most of what the loader
// relocates at every start of every command; only the daemon's wss dial needs
// them. Every file that includes Asio's TLS headers includes this one first,
// so that their inline functions are the same everywhere.

#define BIO_ctrl tnssl_BIO_ctrl
#define BIO_ctrl_pending tnssl_BIO_ctrl_pending
#define BIO_free tnssl_BIO_free
#define BIO_new_bio_pair tnssl_BIO_new_bio_pair
#define BIO_read tnssl_BIO_read
#define BIO_write tnssl_BIO_write
#define ERR_clear_error tnssl_ERR_clear_error
#define ERR_get_error tnssl_ERR_get_error
#define ERR_lib_error_string tnssl_ERR_lib_error_string
#define ERR_reason_error_string tnssl_ERR_reason_error_string
#define SSL_CTX_ctrl tnssl_SSL_CTX_ctrl
#define SSL_CTX_free tnssl_SSL_CTX_free
#define SSL_CTX_get_default_passwd_cb_userdata tnssl_SSL_CTX_get_default_passwd_cb_userdata
#define SSL_CTX_get_ex_data tnssl_SSL_CTX_get_ex_data
#define SSL_CTX_get_verify_callback tnssl_SSL_CTX_get_verify_callback
#define SSL_CTX_new tnssl_SSL_CTX_new
#define SSL_CTX_set_default_passwd_cb_userdata tnssl_SSL_CTX_set_default_passwd_cb_userdata
#define SSL_CTX_set_default_verify_paths tnssl_SSL_CTX_set_default_verify_paths
#define SSL_CTX_set_ex_data tnssl_SSL_CTX_set_ex_data
#define SSL_CTX_set_options tnssl_SSL_CTX_set_options
#define SSL_CTX_set_verify tnssl_SSL_CTX_set_verify
#define SSL_accept tnssl_SSL_accept
#define SSL_connect tnssl_SSL_connect
#define SSL_ctrl tnssl_SSL_ctrl
#define SSL_free tnssl_SSL_free
#define SSL_get0_param tnssl_SSL_get0_param
#define SSL_get_error tnssl_SSL_get_error
#define SSL_get_ex_data tnssl_SSL_get_ex_data
#define SSL_get_shutdown tnssl_SSL_get_shutdown
#define SSL_new tnssl_SSL_new
#define SSL_read tnssl_SSL_read
#define SSL_set1_host tnssl_SSL_set1_host
#define SSL_set_bio tnssl_SSL_set_bio
#define SSL_set_ex_data tnssl_SSL_set_ex_data
#define SSL_shutdown tnssl_SSL_shutdown
#define SSL_write tnssl_SSL_write
#define TLS_client_method tnssl_TLS_client_method
#define TLS_method tnssl_TLS_method
#define TLS_server_method tnssl_TLS_server_method
#define X509_VERIFY_PARAM_set1_ip_asc tnssl_X509_VERIFY_PARAM_set1_ip_asc

#include <string>

namespace tn::tls {

// Opens libssl once; empty on success, else why it could not be opened. The
// renamed functions may be called only after it succeeded.
const std::string& Load();

}  // namespace tn::tls
