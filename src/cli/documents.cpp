/*
 * Declares, as constant field tables, the JSON shape of each document the command-line tool reads,
 * and turns each decoded record into its plain struct. Every parse_* hands its text and top-level
 * RecordSpec to json::decode_record through the local decode helper. A converter then reads the
 * fields back by their position in the FieldSpec array, and nested records point at another
 * RecordSpec. The credential file goes through decode_record_map with the same Credentials table,
 * and credentials_json writes the reverse form. The tables and the converters must change
 * together, since each index in a converter names a slot in a table.
 */
#include "cli/documents.hpp"

#include "base/typed_json.hpp"

namespace tovrel::cli {
namespace {

using json::DecodedRecord;
using json::FieldKind;
using json::FieldSpec;
using json::RecordSpec;

// Each FieldSpec is {JSON key, kind, flag, nested spec}. The converters below dereference
// record(i) of record-kind fields flagged true without a null check, so they rely on decode_record
// failing when such a field is missing.
constexpr FieldSpec kAppAuthFields[] = {{"clientId", FieldKind::text, true}};
constexpr RecordSpec kAppAuth{"AppAuth", kAppAuthFields};
// Order matters here: the PlatformInfo converter reads cli as record 0 and the two endpoints as
// optional texts 1 and 2.
constexpr FieldSpec kAuthConfigFields[] = {{"cli", FieldKind::record, true, &kAppAuth},
                                           {"deviceAuthorizationEndpoint", FieldKind::text},
                                           {"tokenEndpoint", FieldKind::text}};
constexpr RecordSpec kAuthConfig{"AuthConfig", kAuthConfigFields};
constexpr FieldSpec kPlatformInfoFields[] = {{"auth", FieldKind::record, true, &kAuthConfig}};
constexpr RecordSpec kPlatformInfo{"PlatformInfo", kPlatformInfoFields};

// Positions 0 to 5 map one-to-one onto the DeviceAuthorization members, so inserting a field here
// shifts every index used in parse_device_authorization.
constexpr FieldSpec kDeviceAuthorizationFields[] = {{"device_code", FieldKind::text, true},
                                                    {"user_code", FieldKind::text, true},
                                                    {"verification_uri", FieldKind::text, true},
                                                    {"verification_uri_complete", FieldKind::text_or_null},
                                                    {"expires_in", FieldKind::u64, true},
                                                    {"interval", FieldKind::u64_or_null}};
constexpr RecordSpec kDeviceAuthorization{"DeviceAuthorization", kDeviceAuthorizationFields};

constexpr FieldSpec kAuthUserFields[] = {{"id", FieldKind::text, true},
                                         {"email", FieldKind::text},
                                         {"first_name", FieldKind::text},
                                         {"last_name", FieldKind::text}};
constexpr RecordSpec kAuthUser{"AuthUser", kAuthUserFields};
// user is record_or_null and unflagged, so the converter checks both the returned pointer and
// present(3) before it builds an AuthUser.
constexpr FieldSpec kTokenResponseFields[] = {{"access_token", FieldKind::text, true},
                                              {"refresh_token", FieldKind::text},
                                              {"organization_id", FieldKind::text_or_null},
                                              {"user", FieldKind::record_or_null, false, &kAuthUser}};
constexpr RecordSpec kTokenResponse{"TokenResponse", kTokenResponseFields};

constexpr FieldSpec kTokenDenialFields[] = {{"error", FieldKind::text}, {"error_description", FieldKind::text}};
constexpr RecordSpec kTokenDenial{"TokenDenial", kTokenDenialFields};

constexpr FieldSpec kErrorFields[] = {{"message", FieldKind::text, true}};
constexpr RecordSpec kError{"Error", kErrorFields};
// The error body nests one level: {"error":{"message":…}}. parse_error_body reads record 0, then
// that record's text 0.
constexpr FieldSpec kBodyFields[] = {{"error", FieldKind::record, true, &kError}};
constexpr RecordSpec kBody{"Body", kBodyFields};

// Shared by parse_credentials and parse_credentials_map, so a single stored session and each
// profile in the credential file are held to the same two fields.
constexpr FieldSpec kCredentialsFields[] = {{"access_token", FieldKind::text, true},
                                            {"refresh_token", FieldKind::text, true}};
constexpr RecordSpec kCredentials{"Credentials", kCredentialsFields};

constexpr FieldSpec kMeSubjectFields[] = {{"id", FieldKind::text, true}};
constexpr RecordSpec kMeSubject{"MeSubject", kMeSubjectFields};
constexpr FieldSpec kMeOrganizationFields[] = {
    {"id", FieldKind::text_or_null}, {"name", FieldKind::text}, {"providerId", FieldKind::text}};
constexpr RecordSpec kMeOrganization{"MeOrganization", kMeOrganizationFields};
// organization follows the same record_or_null pattern as the token reply's user, and its id is
// itself text_or_null.
constexpr FieldSpec kMeResponseFields[] = {{"subject", FieldKind::record, true, &kMeSubject},
                                           {"organization", FieldKind::record_or_null, false, &kMeOrganization}};
constexpr RecordSpec kMeResponse{"MeResponse", kMeResponseFields};

constexpr FieldSpec kMeMembershipFields[] = {{"name", FieldKind::text},
                                             {"providerId", FieldKind::text, true},
                                             {"registryNamespace", FieldKind::text},
                                             {"active", FieldKind::boolean, true}};
constexpr RecordSpec kMeMembership{"MeMembership", kMeMembershipFields};
// record_list: each array element is decoded against kMeMembership and read back through
// records(0) in array order.
constexpr FieldSpec kMeOrganizationsFields[] = {{"organizations", FieldKind::record_list, true, &kMeMembership}};
constexpr RecordSpec kMeOrganizations{"MeOrganizationsResponse", kMeOrganizationsFields};

// namespaces is a text_list, read back whole by texts(1) in parse_registry_info.
constexpr FieldSpec kRegistryInfoFields[] = {{"host", FieldKind::text, true}, {"namespaces", FieldKind::text_list}};
constexpr RecordSpec kRegistryInfo{"RegistryInfo", kRegistryInfoFields};

template <typename T, typename Convert>
std::expected<T, JsonError> decode(std::string_view text, const RecordSpec& spec, Convert convert) {
  // On any decode failure the JsonError is returned as is; convert runs only on a record that
  // matched spec.
  auto record = json::decode_record(text, spec);
  if (!record) return std::unexpected(record.error());
  return convert(*record);
}

// Index 0 is access_token and index 1 is refresh_token, the order of kCredentialsFields.
Credentials to_credentials(const DecodedRecord& record) { return {record.text(0), record.text(1)}; }

}  // namespace

std::expected<PlatformInfo, JsonError> parse_platform_info(std::string_view text) {
  return decode<PlatformInfo>(text, kPlatformInfo, [](const DecodedRecord& record) {
    const auto& auth = *record.record(0);
    // A reply without deviceAuthorizationEndpoint or tokenEndpoint gets the built-in endpoints
    // from hosted_endpoints.hpp; the client id has no fallback.
    return PlatformInfo{auth.record(0)->text(0),
                        auth.optional_text(1).value_or(std::string(kDefaultDeviceAuthorizationEndpoint)),
                        auth.optional_text(2).value_or(std::string(kDefaultTokenEndpoint))};
  });
}

std::expected<DeviceAuthorization, JsonError> parse_device_authorization(std::string_view text) {
  return decode<DeviceAuthorization>(text, kDeviceAuthorization, [](const DecodedRecord& record) {
    return DeviceAuthorization{record.text(0),          record.text(1), record.text(2),
                               record.optional_text(3), record.u64(4),  record.optional_u64(5)};
  });
}

std::expected<TokenResponse, JsonError> parse_token_response(std::string_view text) {
  return decode<TokenResponse>(text, kTokenResponse, [](const DecodedRecord& record) {
    TokenResponse out{record.text(0), record.text(1), record.optional_text(2), std::nullopt};
    // Both an explicit null and an absent user leave out.user empty.
    if (const auto* user = record.record(3); user != nullptr && record.present(3)) {
      out.user = AuthUser{user->text(0), user->text(1), user->text(2), user->text(3)};
    }
    return out;
  });
}

std::expected<TokenDenial, JsonError> parse_token_denial(std::string_view text) {
  return decode<TokenDenial>(
      text, kTokenDenial, [](const DecodedRecord& record) { return TokenDenial{record.text(0), record.text(1)}; });
}

std::expected<ErrorBody, JsonError> parse_error_body(std::string_view text) {
  return decode<ErrorBody>(text, kBody,
                           [](const DecodedRecord& record) { return ErrorBody{record.record(0)->text(0)}; });
}

std::expected<Credentials, JsonError> parse_credentials(std::string_view text) {
  return decode<Credentials>(text, kCredentials, to_credentials);
}

std::expected<MeResponse, JsonError> parse_me_response(std::string_view text) {
  return decode<MeResponse>(text, kMeResponse, [](const DecodedRecord& record) {
    MeResponse out{record.record(0)->text(0), std::nullopt};
    if (const auto* organization = record.record(1); organization != nullptr && record.present(1)) {
      out.organization = MeOrganization{organization->optional_text(0), organization->text(1), organization->text(2)};
    }
    return out;
  });
}

std::expected<MeOrganizationsResponse, JsonError> parse_me_organizations(std::string_view text) {
  return decode<MeOrganizationsResponse>(text, kMeOrganizations, [](const DecodedRecord& record) {
    MeOrganizationsResponse out;
    // Each membership reads name, providerId, registryNamespace and active at positions 0 to 3 of
    // kMeMembershipFields.
    for (const auto& membership : record.records(0)) {
      out.organizations.push_back(
          {membership.text(0), membership.text(1), membership.text(2), membership.boolean(3)});
    }
    return out;
  });
}

std::expected<RegistryInfo, JsonError> parse_registry_info(std::string_view text) {
  return decode<RegistryInfo>(
      text, kRegistryInfo, [](const DecodedRecord& record) { return RegistryInfo{record.text(0), record.texts(1)}; });
}

std::expected<std::map<std::string, Credentials>, JsonError> parse_credentials_map(std::string_view text) {
  // A decode error fails the whole call, so no partial map is ever returned.
  auto records = json::decode_record_map(text, kCredentials);
  if (!records) return std::unexpected(records.error());
  std::map<std::string, Credentials> out;
  // std::map::emplace keeps the first entry if the decoded map repeats a name, and the result is
  // ordered by profile name.
  for (const auto& [name, record] : *records) out.emplace(name, to_credentials(record));
  return out;
}

std::string credentials_json(const Credentials& credentials) {
  // Keys are written in a fixed order with no whitespace, and append_string_literal writes each
  // token as a JSON string value.
  std::string out = "{\"access_token\":";
  json::append_string_literal(out, credentials.access_token);
  out += ",\"refresh_token\":";
  json::append_string_literal(out, credentials.refresh_token);
  out += '}';
  return out;
}

}  // namespace tovrel::cli
