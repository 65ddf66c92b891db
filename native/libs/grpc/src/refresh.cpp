/*
 * Gets a fresh access token in one of two ways. refresh_oauth_token posts a form to the region's
 * OAuth address, reads the JSON reply strictly and replaces the caller's stored refresh token
 * along with returning the access token. refresh_token_call asks the assignment service over gRPC
 * instead and leaves the record's refresh token as it was. Both return the token with an absolute
 * UTC expiry, so a relative lifetime is added to the clock here and not by the caller.
 */
#include "network_manager/refresh.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/check.hpp"
#include "base/co_try.hpp"
#include "logging/log.hpp"
#include "network_manager/settings.hpp"
#include "strict_json/reader.hpp"

namespace network_manager {
namespace {

constexpr std::string_view kRefreshTarget = "grpc::network_manager::refresh";
constexpr std::string_view kExpected = "struct RefreshResponse";
// The order is a contract with read_member: positions 0 to 2 are read as strings into its `fields`
// array in the same order, and position 3 is the integer. The `seen` flags of the parser use the
// same positions.
constexpr std::array<std::string_view, 4> kMembers = {"access_token", "refresh_token", "id_token", "expires_in"};
// Seconds that still fit the expiry arithmetic in milliseconds.
constexpr std::int64_t kMaxExpiresIn = std::numeric_limits<std::int64_t>::max() / 1'000;

base::Report<Error> decode_error(const strict_json::Error& e) { return base::Report(Error{e.text()}); }

// Reads the value of one known member into `out`. The index must be below kMembers.size(), because
// everything from 3 upwards is taken for `expires_in`; the parser skips unknown members before it
// gets here.
strict_json::Status read_member(strict_json::Reader& in, std::size_t index, RefreshResponse& out) {
  if (index < 3) {
    auto text = in.read_string("a string");
    if (!text) return std::unexpected(std::move(text.error()));
    std::string* fields[] = {&out.access_token, &out.refresh_token, &out.id_token};
    *fields[index] = std::string(*text);
    return {};
  }
  auto value = in.read_scalar("i64");
  if (!value) return std::unexpected(std::move(value.error()));
  const auto& n = value->number;
  // An unsigned number can exceed what int64 holds. 9223372036854775808 is refused here as a wrong
  // type; without the test the cast below would turn it into a negative lifetime. Fractions are
  // refused by the same branch.
  if (value->kind != strict_json::Value::Kind::Number || !n.is_integer() ||
      (n.kind == strict_json::Number::Kind::Unsigned &&
       n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    return std::unexpected(in.fixed(in.invalid_type(*value, "i64")));
  }
  out.expires_in = n.kind == strict_json::Number::Kind::Unsigned ? static_cast<std::int64_t>(n.u) : n.i;
  return {};
}

}  // namespace

// The three tokens are masked whatever they hold, even when empty, so the result can go to the
// log. A new secret field of the response needs the same treatment here.
std::string debug_text(const RefreshResponse& r) {
  return fmt::format(
      "RefreshResponse {{ access_token: \"***\", refresh_token: \"***\", id_token: \"***\", expires_in: {} }}",
      r.expires_in);
}

// All four members are required, in any order. A repeated known member is an error, while an
// unknown one is read and dropped. The first failure ends the parse, and a half-filled response is
// not returned.
Result<RefreshResponse> parse_refresh_response(std::string_view body) {
  strict_json::Reader in(body);
  RefreshResponse out;
  std::array<bool, 4> seen{};
  auto members = [&](strict_json::Reader& r) -> strict_json::Status {
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      // The array's size serves as the mark for an unknown key, as it is one past the last valid
      // index.
      std::size_t index = kMembers.size();
      for (std::size_t i = 0; i < kMembers.size(); ++i)
        if (kMembers[i] == **key) index = i;
      // Tested before the colon and the value are read, so a second `id_token` is refused as a
      // duplicate even if its value is malformed too.
      if (index < kMembers.size() && seen[index]) return std::unexpected(r.fixed(r.duplicate_field(kMembers[index])));
      if (auto c = r.object_colon(); !c) return c;
      if (index == kMembers.size()) {
        // The value of an unknown member still has to be consumed, or the reader would not stand
        // at the next key. Such names are not tracked in `seen`, so they may repeat.
        if (auto v = r.read_value(); !v) return std::unexpected(std::move(v.error()));
        continue;
      }
      seen[index] = true;
      if (auto s = read_member(r, index, out); !s) return s;
    }
    // With several members absent, the error names the first in kMembers order: for `{}` that is
    // `access_token`.
    for (std::size_t i = 0; i < kMembers.size(); ++i)
      if (!seen[i]) return std::unexpected(r.missing_field(kMembers[i]));
    return {};
  };
  if (auto s = in.begin_document(); !s) return std::unexpected(decode_error(s.error()));
  if (auto s = in.read_object(kExpected, members); !s) return std::unexpected(decode_error(s.error()));
  if (auto s = in.end_document(); !s) return std::unexpected(decode_error(s.error()));
  return out;
}

std::string oauth_token_url(Region region) {
  return fmt::format("https://auth.{}.{}/oauth/v2/token", label(region), settings::kBaseDomain);
}

// Encodes pairs for a form body in the order given. A space becomes '+', and bytes outside the
// kept set become '%' with two upper-case hex digits: the value "a b&c" comes out as "a+b%26c".
// Text is handled byte by byte, so a character of two UTF-8 bytes gives two escapes.
std::string form_urlencoded(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  auto encode = [](std::string_view text, std::string& out) {
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    // Each pair adds at least its '=', so a non-empty `out` proves that a pair came before, even
    // one with an empty name and value.
    if (!out.empty()) out += '&';
    encode(name, out);
    out += '=';
    encode(value, out);
  }
  return out;
}

// `refresh_token` is both input and output: it is sent in the form and overwritten only once the
// reply has been parsed and both expiries hold, so a failed call leaves the old one usable for
// another try. The two reference arguments must outlive the coroutine; `client_id` is held by
// value.
asio::awaitable<Result<StoredToken>> refresh_oauth_token(std::string client_id, const HttpClient& http_client,
                                                         StoredToken& refresh_token, Region region) {
  std::string body = form_urlencoded(
      {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token.token}, {"client_id", client_id}});
  std::string url = oauth_token_url(region);
  HV_CO_TRY(reply, co_await http_client.post_form(std::move(url), std::move(body)));
  HV_CO_TRY(response, parse_refresh_response(reply->body));
  // An expiry the arithmetic cannot hold is a decoding error, like a
  // fraction would be.
  const auto refresh_expiry = UtcTime::now().plus_seconds(kRefreshTokenLifetimeSeconds);
  // The bound is tested before the addition: 9223372036854775 still passes on to plus_seconds,
  // which has its own range, and one more gives nullopt at once. A small negative lifetime is
  // accepted and yields a token that has already expired.
  const auto access_expiry = response->expires_in > kMaxExpiresIn || response->expires_in < -kMaxExpiresIn
                                 ? std::nullopt
                                 : UtcTime::now().plus_seconds(response->expires_in);
  if (!refresh_expiry || !access_expiry) {
    co_return std::unexpected(base::Report(Error{"invalid value: `expires_in` is out of range"}));
  }
  HV_INFO(kRefreshTarget, "Received response", logging::Field("response", debug_text(*response), true));
  // The reply carries no lifetime for the refresh token, so its expiry comes from the constant.
  refresh_token = StoredToken{std::move(response->refresh_token), *refresh_expiry};
  co_return StoredToken{std::move(response->access_token), *access_expiry};
}

asio::awaitable<Result<StoredToken>> refresh_token_call(AuthenticatedClient<AssignmentKind>& record) {
  protocol::assignment::service::v1::RefreshTokenRequest request{record.refresh_token.token};
  server_calls::AssignmentServiceClient client = record.client;
  auto reply = co_await client.refresh_token(std::move(request));
  if (!reply) {
    co_return std::unexpected(base::Report(Error{display(reply.error())}).attach_opaque(reply.error()));
  }
  auto& message = reply->message;
  // A successful reply can still hold an empty token; it becomes an error here so that it is not
  // handed on as a StoredToken.
  if (message.access_token.empty()) {
    co_return std::unexpected(base::Report(Error{"RefreshToken reply holds no access token"}));
  }
  std::optional<UtcTime> expiry;
  if (message.access_token_expires_at) {
    expiry = UtcTime::from_parts(message.access_token_expires_at->seconds, message.access_token_expires_at->nanos);
  }
  // Reached both when the reply has no expiry and when from_parts rejects the one it has, for
  // instance for negative nanos. Either way the token counts as valid for the fallback lifetime
  // from now.
  if (!expiry) expiry = UtcTime::now().plus_seconds(kFallbackAccessTokenLifetimeSeconds);
  HV_CHECK(expiry.has_value(), "now plus the fallback lifetime is a time");
  co_return StoredToken{std::move(message.access_token), *expiry};
}

}  // namespace network_manager
