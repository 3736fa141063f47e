/*
 * Holds both ends of the structured summary: the schema that describes the wanted answer and the
 * parser that turns an answer into a SummaryDraft. The property names are written out in both and
 * must stay the same. The parser checks presence and type only, so limits such as "at most eight"
 * are requests to the model and not rules enforced here.
 */
#include "engine/summary_draft.h"

#include "platform/text_generator.h"

namespace quillora {

const nlohmann::ordered_json& SummaryDraft::schema() {
    // Built on the first call by a lambda run in place; C++ makes that initialization thread-safe,
    // and the reference stays good afterwards.
    static const nlohmann::ordered_json value = [] {
        using oj = nlohmann::ordered_json;
        auto texts = [](const char* description) {
            return oj{{"type", "array"}, {"description", description}, {"items", {{"type", "string"}}}};
        };
        // `ordered_json` keeps the order of insertion, where plain `json` sorts its keys, so
        // moving these assignments reorders the schema.
        oj properties = oj::object();
        properties["overview"] = {{"type", "string"},
                                  {"description", "A short overview of what was said, in two to four sentences."}};
        properties["keyPoints"] = texts("The most important points, each one short sentence. At most eight.");
        properties["actionItems"] = texts(
            "Tasks that someone agreed to do or needs to do, each starting with a verb. Empty if there are none.");
        oj schema = oj::object();
        schema["type"] = "object";
        schema["properties"] = properties;
        schema["required"] = {"overview", "keyPoints", "actionItems"};
        schema["additionalProperties"] = false;
        return schema;
    }();
    return value;
}

SummaryDraft SummaryDraft::fromJson(const nlohmann::json& value) {
    auto incomplete = [] {
        return GenerationError(GenerationError::Kind::badAnswer, "the language model's summary was incomplete");
    };
    if (!value.is_object()) throw incomplete();
    SummaryDraft draft;
    auto overview = value.find("overview");
    if (overview == value.end() || !overview->is_string()) throw incomplete();
    draft.overview = overview->get<std::string>();
    // An empty array passes and leaves the list empty, but a single item that is not a string
    // rejects the whole answer.
    auto list = [&](const char* key, std::vector<std::string>& out) {
        auto it = value.find(key);
        if (it == value.end() || !it->is_array()) throw incomplete();
        for (const auto& item : *it) {
            if (!item.is_string()) throw incomplete();
            out.push_back(item.get<std::string>());
        }
    };
    list("keyPoints", draft.keyPoints);
    list("actionItems", draft.actionItems);
    return draft;
}

}  // namespace quillora
