// Owners of the Avahi and libcurl handles that tessarin-discover holds: one deleter and one
// std::unique_ptr alias per handle type, as common/handles.h does for the others.
#pragma once

#include <memory>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/simple-watch.h>
#include <curl/curl.h>

struct AvahiSimplePollDeleter {
    void operator()(AvahiSimplePoll *p) const { avahi_simple_poll_free(p); }
};
using AvahiSimplePollPtr = std::unique_ptr<AvahiSimplePoll, AvahiSimplePollDeleter>;

struct AvahiClientDeleter {
    void operator()(AvahiClient *c) const { avahi_client_free(c); }
};
// Freeing the client also frees every browser and resolver made on it: those owners must go
// first.
using AvahiClientPtr = std::unique_ptr<AvahiClient, AvahiClientDeleter>;

struct AvahiServiceBrowserDeleter {
    void operator()(AvahiServiceBrowser *b) const { (void)avahi_service_browser_free(b); }
};
using AvahiServiceBrowserPtr = std::unique_ptr<AvahiServiceBrowser, AvahiServiceBrowserDeleter>;

struct AvahiServiceResolverDeleter {
    void operator()(AvahiServiceResolver *r) const { (void)avahi_service_resolver_free(r); }
};
using AvahiServiceResolverPtr = std::unique_ptr<AvahiServiceResolver, AvahiServiceResolverDeleter>;

struct AvahiRecordBrowserDeleter {
    void operator()(AvahiRecordBrowser *b) const { (void)avahi_record_browser_free(b); }
};
using AvahiRecordBrowserPtr = std::unique_ptr<AvahiRecordBrowser, AvahiRecordBrowserDeleter>;

struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct CurlMultiDeleter {
    void operator()(CURLM *m) const { (void)curl_multi_cleanup(m); }
};
// Its easy handles must be removed from it (curl_multi_remove_handle) before either goes.
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;
