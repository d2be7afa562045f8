// The value types the main channel hands to its listeners: authentication
// tokens, collaborator lists and announced resources.
#include <zul/session/main_channel.hpp>

#include <zul/core/gtype.h>
#include <zul/session/resource.hpp>

// Callers of the C API see only a pointer to this. A token made by `zul_auth_token_new` holds at
// least one character.
struct _ZulAuthToken {
  std::string text;
};

struct _ZulCollaboratorInfoList {
  std::vector<zul::session::main_channel::CollaboratorInfo> items;
};

struct _ZulResource {
  ZulResourceDomain domain;
  std::string id;
};

namespace {
// A peer can make a token arbitrarily long: the characters a URI may carry
// as they are, besides the unreserved ones.
constexpr const char *kUriAllowed = "/?:@&=+$;,";
}  // namespace

extern "C" {

// Copy and free must stay a matching pair: the copy allocates with `new`, the free uses `delete`.
ZUL_DEFINE_BOXED_GET_TYPE(zul_auth_token_get_type, "ZulAuthToken", zul_auth_token_copy, zul_auth_token_free)

ZulAuthToken *zul_auth_token_new(const char *text, GError **error) {
  // Null and "" are refused alike, with the error set and null returned. `error` itself may be
  // null, as GLib's setter then does nothing.
  if (text == nullptr || *text == '\0') {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "empty authentication token");
    return nullptr;
  }
  // The caller owns the result and must release it with `zul_auth_token_free`; `g_free` does not
  // match `new`.
  return new _ZulAuthToken{text};
}

ZulAuthToken *zul_auth_token_copy(const ZulAuthToken *token) {
  g_return_val_if_fail(token != NULL, NULL);
  return new _ZulAuthToken{token->text};
}

void zul_auth_token_free(ZulAuthToken *token) { delete token; }

// The text is borrowed: it lives as long as the token and must not be freed.
const char *zul_auth_token_get_text(const ZulAuthToken *token) {
  g_return_val_if_fail(token != NULL, NULL);
  return token->text.c_str();
}

// The result is a new string for the caller to `g_free`. FALSE makes non-ASCII bytes
// percent-encoded too. "a/b" stays as it is, "a b" becomes "a%20b", and "50%" becomes "50%25"
// since the percent sign is not in the allowed set.
char *zul_auth_token_uri_escaped(const ZulAuthToken *token) {
  g_return_val_if_fail(token != NULL, NULL);
  return g_uri_escape_string(token->text.c_str(), kUriAllowed, FALSE);
}

ZUL_DEFINE_BOXED_GET_TYPE(zul_collaborator_info_list_get_type, "ZulCollaboratorInfoList",
                          zul_collaborator_info_list_copy, zul_collaborator_info_list_free)

ZulCollaboratorInfoList *zul_collaborator_info_list_copy(const ZulCollaboratorInfoList *list) {
  g_return_val_if_fail(list != NULL, NULL);
  // Copies every entry with its username, so either list can be freed without affecting the other.
  return new _ZulCollaboratorInfoList{list->items};
}

void zul_collaborator_info_list_free(ZulCollaboratorInfoList *list) { delete list; }

guint zul_collaborator_info_list_get_length(const ZulCollaboratorInfoList *list) {
  g_return_val_if_fail(list != NULL, 0);
  return static_cast<guint>(list->items.size());
}

// In a list of two, indexes 0 and 1 are valid and 2 gives NULL with a GLib critical. The name
// belongs to the list and goes with it.
const char *zul_collaborator_info_list_get_username(const ZulCollaboratorInfoList *list, guint index) {
  g_return_val_if_fail(list != NULL, NULL);
  g_return_val_if_fail(index < list->items.size(), NULL);
  return list->items[index].username.c_str();
}

// 0 doubles as the failure value; `handle_collaborators` keeps no entry with that id.
guint zul_collaborator_info_list_get_connection_id(const ZulCollaboratorInfoList *list, guint index) {
  g_return_val_if_fail(list != NULL, 0);
  g_return_val_if_fail(index < list->items.size(), 0);
  return list->items[index].connection_id;
}

// FALSE means either not the owner or a bad index, so check the index against the length first.
gboolean zul_collaborator_info_list_get_owner(const ZulCollaboratorInfoList *list, guint index) {
  g_return_val_if_fail(list != NULL, FALSE);
  g_return_val_if_fail(index < list->items.size(), FALSE);
  return list->items[index].owner;
}

ZUL_DEFINE_BOXED_GET_TYPE(zul_resource_get_type, "ZulResource", zul_resource_copy, zul_resource_free)

ZulResource *zul_resource_new(ZulResourceDomain domain, const char *id) {
  // Constructing a `std::string` from null is undefined, so a null id is stored as "".
  return new _ZulResource{domain, id != nullptr ? id : ""};
}

ZulResource *zul_resource_copy(const ZulResource *resource) {
  g_return_val_if_fail(resource != NULL, NULL);
  return new _ZulResource{*resource};
}

void zul_resource_free(ZulResource *resource) { delete resource; }

ZulResourceDomain zul_resource_get_domain(const ZulResource *resource) {
  // The fallback for null is itself a real domain, so the return value alone does not reveal the
  // failed check.
  g_return_val_if_fail(resource != NULL, ZUL_RESOURCE_DOMAIN_FILE);
  return resource->domain;
}

const char *zul_resource_get_id(const ZulResource *resource) {
  g_return_val_if_fail(resource != NULL, NULL);
  return resource->id.c_str();
}

}  // extern "C"

namespace zul::session::main_channel {

// A reference into the list, valid until it is freed. Unlike the C getters this does not check for
// null.
const std::vector<CollaboratorInfo> &collaborators(const ZulCollaboratorInfoList *list) { return list->items; }

// Taken by value and moved on, so a caller that moves its vector in copies no entries. Release the
// result with `zul_collaborator_info_list_free`.
ZulCollaboratorInfoList *new_collaborator_info_list(std::vector<CollaboratorInfo> list) {
  return new _ZulCollaboratorInfoList{std::move(list)};
}

// Joins domain text and id with a colon. The id is not escaped, and an empty one leaves the colon
// at the end.
std::string resource_text(const ZulResource *resource) {
  return std::string(to_text(from_c(resource->domain))) + ":" + resource->id;
}

}  // namespace zul::session::main_channel
