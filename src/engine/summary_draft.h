#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quillora {

// The structured answer the language model is asked for at the end of a summary.
struct SummaryDraft {
    std::string overview;
    std::vector<std::string> keyPoints;
    std::vector<std::string> actionItems;

    // The JSON schema: the three properties in this order, each with its guide for the model.
    static const nlohmann::ordered_json& schema();
    // Throws GenerationError (a bad answer) when a property is missing or of another type.
    static SummaryDraft fromJson(const nlohmann::json& value);

    bool operator==(const SummaryDraft&) const = default;
};

}  // namespace quillora
