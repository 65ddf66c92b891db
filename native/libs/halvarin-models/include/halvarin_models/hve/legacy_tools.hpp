// The small records of a legacy exam document: external tools and their
// settings, grading matrices and online resources of a question.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvarin_models::hve {

// Plain value records, each with defaults for its numbers and flags and with member-wise equality.
// The matrix records refer to each other by number instead of by pointer, so they can be copied
// and moved freely. The conversion of the first exam moves texts and lists out of the tool and
// resource records, which leaves those unfit for reading afterwards.
struct MatrixGrade {
  std::uint32_t id = 0;
  std::string title;
  friend bool operator==(const MatrixGrade&, const MatrixGrade&) = default;
};

struct MatrixAbility {
  std::uint32_t id = 0;
  std::string title;
  friend bool operator==(const MatrixAbility&, const MatrixAbility&) = default;
};

// Names a grade and an ability by number. The record does not check that either number occurs in
// the lists of the same GradingMatrix.
struct MatrixCriterion {
  std::uint32_t grade_id = 0;
  std::uint32_t ability_id = 0;
  std::string description;
  friend bool operator==(const MatrixCriterion&, const MatrixCriterion&) = default;
};

// Equality compares the lists element by element, so the same criteria in another order make two
// matrices unequal. The created and updated texts are compared as text, not as instants.
struct GradingMatrix {
  std::uint32_t id = 0;
  std::string title;
  std::string description;
  std::vector<MatrixGrade> grades;
  std::vector<MatrixAbility> abilities;
  std::vector<MatrixCriterion> criteria;
  std::uint32_t template_id = 0;
  std::string created;
  std::string updated;
  bool is_archived = false;
  std::uint32_t user_id = 0;
  std::uint32_t organization_id = 0;
  bool is_edit_restricted = false;
  friend bool operator==(const GradingMatrix&, const GradingMatrix&) = default;
};

struct HvExternalTool {
  std::string description;
  // An absent list and an empty one are unequal here, but the conversion turns both into an empty
  // list.
  std::optional<std::vector<std::string>> domain_urls;
  std::int64_t id = 0;
  bool landing_page_is_editable = false;
  std::string landing_page_url;
  std::string logo;
  std::int64_t organization_id = 0;
  std::optional<std::vector<std::string>> partial_domain_access_urls;
  // Carried on unchanged by the conversion; the converted writer refuses values outside 0 to 3.
  std::int32_t required_permissions = 0;
  bool required_permissions_is_editable = false;
  std::optional<std::vector<std::string>> single_page_urls;
  std::string title;
  friend bool operator==(const HvExternalTool&, const HvExternalTool&) = default;
};

struct HvExternalToolSettings {
  std::uint32_t id = 0;
  std::uint32_t external_tool_id = 0;
  std::uint32_t exam_id = 0;
  std::string title;
  std::string landing_page_url;
  std::uint32_t required_permissions = 0;
  friend bool operator==(const HvExternalToolSettings&, const HvExternalToolSettings&) = default;
};

// Written in documents by name: "url", "youtube", "audio", "pdf".
enum class HvOnlineResourceType : std::uint8_t { Url, Youtube, Audio, Pdf };

// Written in documents by name: "singlePage", "domain", "partialAccess",
// "cloudDocument".
enum class HvNavigationRestriction : std::uint8_t { SinglePage, Domain, PartialAccess, CloudDocument };

struct HvOnlineResource {
  std::string title;
  std::string url;
  // The position of the enumerator counts: the conversion adds one to it, so Url becomes 1 and Pdf
  // becomes 4. Reordering the enumeration would change converted documents.
  HvOnlineResourceType type = HvOnlineResourceType::Url;
  HvNavigationRestriction navigation_restriction = HvNavigationRestriction::SinglePage;
  friend bool operator==(const HvOnlineResource&, const HvOnlineResource&) = default;
};

}  // namespace halvarin_models::hve
