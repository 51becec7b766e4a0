// The document's content: one entry per admin route (tag, summary, parameters, answer), and the
// answer definitions derived from the answer records' field tables.
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "admins/admins.h"
#include "admins/cards.h"
#include "admins/closure.h"
#include "admins/create.h"
#include "admins/dissolve.h"
#include "core/json.h"
#include "core/record.h"
#include "core/traits.h"
#include "docs/internal.h"

namespace docs::internal {

namespace {

using Json = nlohmann::ordered_json;
// Definitions by name; a std::map keeps them in name order.
using Definitions = std::map<std::string, Json>;

// Declared ahead of its definition because Define and Schema call each other: a record's
// properties need the schemas of its fields, and a field that is itself a record needs a
// definition.
template <class T>
Json Schema(Definitions& defs);

// Adds T's definition (and those of the records it holds): an object with one property per
// field, named by the field's key, in name order.
template <core::Record T>
void Define(Definitions& defs) {
  const std::string name(core::TypeName<T>());
  // The name is the only identity a definition has. Two routes that answer with the same record,
  // as closureClub and closureClubV2 do, share one entry, and two different records under one name
  // would share whichever was defined first.
  if (defs.count(name)) return;
  defs[name] = Json::object();  // a record that holds itself ends here
  // Properties gather here first so that the map sorts them by key; the ordered Json further down
  // keeps insertion order and would otherwise show the field table's order.
  std::map<std::string, Json> props;
  core::ForEachField<T>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    // For a field that is a record, or a vector of records, this call goes back into Define and
    // may add further definitions to defs before this one is complete.
    props[std::string(f.key)] = Schema<M>(defs);
  });
  Json properties = Json::object();
  for (auto& [k, v] : props) properties[k] = std::move(v);
  // Replaces the empty object put in at the start. The entry is looked up by name again, after the
  // nested definitions have been added.
  defs[name] = Json{{"type", "object"}, {"properties", std::move(properties)}};
}

// The schema of a field of type T, as the answer's JSON writes it.
template <class T>
Json Schema(Definitions& defs) {
  // bool has to be tested before the integral branch, since std::is_integral_v is true for bool
  // and the field would be described as an integer.
  if constexpr (std::is_same_v<T, bool>) {
    return Json{{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T>) {
    // Width and sign are not recorded: an int32_t and a uint64_t field both come out as plain
    // "integer".
    return Json{{"type", "integer"}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return Json{{"type", "number"}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json{{"type", "string"}};
  } else if constexpr (core::Record<T>) {
    // Defining the record before pointing at it guarantees that the $ref has a target. The record
    // is never written inline, which is also what lets a self-referring record end.
    Define<T>(defs);
    return Json{{"$ref", "#/definitions/" + std::string(core::TypeName<T>())}};
  } else if constexpr (core::IsVector<T>::value) {
    // Recurses on the element type, so a vector of vectors of int gives an array whose items are
    // an array whose items are integers.
    return Json{{"type", "array"}, {"items", Schema<typename T::value_type>(defs)}};
  } else {
    return Json::object();  // any value (already-encoded JSON and the like)
  }
}

// Turns an answer type into a plain function pointer, so that the route table can hold it as data.
// Calling it does two things: it adds the record's definition to defs and returns the name to
// reference.
template <core::Record T>
std::string Answer(Definitions& defs) {
  Define<T>(defs);
  return std::string(core::TypeName<T>());
}

using AnswerFn = std::string (*)(Definitions&);

// One documented route. Parameters are the form fields of the route's request record.
struct Route {
  const char* path;  // relative to the base path "/v1"
  const char* tag;
  const char* summary;
  std::vector<Param> params;
  AnswerFn answer;    // null: the route writes no answer record
  // Stands last with a default so that most entries can leave it out; an entry that sets it to
  // false has to spell out its answer too, even when that is nullptr.
  bool keyed = true;  // takes an Idempotency-Key (every route that changes something)
};

// The ten routes that the document has always described keep their entries as they were,
// required marks included; the other nine follow the same form with the binding's required
// marks. In the route table's order.
const std::vector<Route>& Routes() {
  using namespace admins;  // NOLINT: the answer records
  constexpr const char* kClub = "亲友圈ID";
  constexpr const char* kPromoter = "客服操作人";
  // Parameters and their required marks are typed by hand here, unlike the answers, so a change to
  // a request record has to be repeated in its entry. The texts end up inside the template: a "{{"
  // in one of them would be parsed as an action, and Fill would then most likely hand back the
  // whole document unfilled.
  static const std::vector<Route> kRoutes = {
      {"/admin/closureClub",
       "客服-封停亲友圈",
       "admin-封停亲友圈",
       {{"clubid", "integer", kClub, true},
        {"ban_msg", "string", "封停消息", false},
        {"ban_promoter", "integer", kPromoter, true},
        {"ban_reason", "string", "原因", true}},
       Answer<ClosureClubRsp>},
      {"/admin/closureClubV2",
       "客服-封停亲友圈",
       "admin-封停亲友圈V2",
       {{"clubid", "integer", kClub, true},
        {"ban_msg", "string", "封停消息", false},
        {"ban_promoter", "integer", kPromoter, true},
        {"ban_reason", "string", "原因", false}},
       Answer<ClosureClubRsp>},
      {"/admin/cancelop",
       "客服-锁卡撤卡",
       "admin-锁卡撤卡",
       {{"clubid", "integer", kClub, true}, {"uuid", "string", "房间唯一标记", false}},
       Answer<CancelopRsp>},
      {"/admin/cancelopV2",
       "客服-锁卡撤卡",
       "admin-锁卡撤卡V2",
       {{"clubid", "integer", kClub, true}, {"uuid", "string", "房间唯一标记", true}},
       Answer<CancelopRsp>},
      {"/admin/opClosureGame",
       "客服-停止/解除创建游戏",
       "admin-停止/解除创建游戏",
       {{"clubid", "integer", kClub, true},
        {"type", "integer", "3暂停 5解除暂停", true},
        {"ban_msg", "string", "消息", false},
        {"ban_promoter", "integer", kPromoter, true},
        {"ban_reason", "string", "原因", true}},
       Answer<OpClosureGameRsp>},
      {"/admin/opClosureGameV2",
       "客服-停止/解除创建游戏",
       "admin-停止/解除创建游戏V2",
       {{"clubid", "integer", kClub, true},
        {"type", "integer", "3暂停 5解除暂停", true},
        {"ban_msg", "string", "消息", false},
        {"ban_promoter", "integer", kPromoter, true},
        {"ban_reason", "string", "原因", false}},
       Answer<OpClosureGameRsp>},
      {"/admin/createClub",
       "客服-创建亲友圈",
       "admin-创建亲友圈",
       {{"clubname", "string", "亲友圈名称", true},
        {"userid", "integer", "圈主用户ID", true},
        {"union", "integer", "0亲友圈 1团队赛", true}},
       Answer<CreateRsp>},
      {"/admin/dissolveClub",
       "客服-解散亲友圈",
       "admin-解散亲友圈",
       {{"clubid", "integer", kClub, true}, {"union", "integer", "0亲友圈 1团队赛", true}},
       Answer<DissolveRsp>},
      {"/admin/dissolveClubV2",
       "客服-解散亲友圈",
       "admin-解散亲友圈V2",
       {{"clubid", "integer", kClub, true}, {"union", "integer", "0亲友圈 1团队赛", false}},
       Answer<DissolveRsp>},
      {"/admin/settleDissolve",
       "客服-解散亲友圈",
       "admin-确认未确认的解散退卡",
       {{"clubid", "integer", kClub, true},
        {"outcome", "string", "returned 房卡已到账 refused 房卡未到账", true}},
       Answer<DissolveRsp>,
       false},
      {"/admin/opCard",
       "客服-亲友圈加卡/扣卡",
       "admin-亲友圈加卡/扣卡",
       {{"clubid", "integer", kClub, true},
        {"opuser", "integer", "操作人", true},
        {"num", "integer", "操作数量", true},
        {"type", "integer", "1加卡 3扣卡", true}},
       Answer<OpCardRsp>},
      {"/admin/opCardV2",
       "客服-亲友圈加卡/扣卡",
       "admin-亲友圈加卡/扣卡V2",
       {{"clubid", "integer", kClub, true},
        {"opuser", "integer", "操作人", true},
        {"num", "integer", "操作数量", true},
        {"type", "integer", "1加卡 3扣卡", true}},
       Answer<OpCardRsp>},
      {"/admin/replaceManage",
       "客服-替换圈主",
       "admin-替换圈主",
       {{"clubid", "integer", kClub, true}, {"userid", "integer", "新圈主用户ID", true}},
       Answer<ReplaceManageRsp>},
      {"/admin/userInfo",
       "客服-用户信息",
       "admin-用户信息",
       {{"userid", "integer", "用户ID", true}},
       Answer<UserInfoRsp>,
       false},
      {"/admin/userInfo2",
       "客服-身份证查询游戏账号",
       "admin-身份证查询游戏账号",
       {{"idcard", "string", "身份证号", true}},
       Answer<IsGameUserRsp>,
       false},
      {"/admin/propx",
       "客服-充卡冲钻",
       "admin-充卡冲钻",
       {{"game_user_id", "integer", "充值游戏玩家ID", true},
        {"number", "integer", "充值数量", true},
        {"dataid", "integer", "道具ID", true},
        {"user_id", "integer", "分销商ID", true},
        {"region", "integer", "分销商地区", true},
        {"user_status", "integer", "分销商状态", true}},
       Answer<PropxRsp>},
      {"/admin/sendMsg",
       "客服-发送短信",
       "admin-发送短信",
       {{"phone", "integer", "电话号码", true}},
       Answer<SendMsgRsp>},
      {"/admin/alitest", "客服-日志服务测试", "admin-日志服务测试", {}, nullptr, false},
      {"/admin/setRegion",
       "客服-修改亲友圈地区",
       "admin-修改亲友圈地区",
       {{"clubid", "integer", kClub, true}, {"region", "string", "地区编码", true}},
       Answer<ReRegionRsp>},
      {"/admin/setCate",
       "客服-修改亲友圈分类",
       "admin-修改亲友圈分类",
       {{"clubid", "integer", kClub, true}},
       Answer<SetCateRsp>},
  };
  return kRoutes;
}

}  // namespace

std::string DocumentTemplate() {
  // Shared by the whole loop and filled as a side effect of the answer calls, so it is complete
  // only once the last route has been handled.
  Definitions defs;
  Json paths = Json::object();
  for (const Route& r : Routes()) {
    Json params = Json::array();
    for (const Param& p : r.params) {
      params.push_back(Json{{"description", p.description},
                            {"name", p.name},
                            {"in", "body"},
                            {"required", p.required},
                            {"schema", Json{{"type", p.type}}}});
    }
    // This parameter is a header, so its type stands directly on it; the form fields above, marked
    // "body", carry theirs inside a schema object.
    if (r.keyed) {
      params.push_back(
          Json{{"description",
                "幂等键: 1-255个字母、数字或-_.:~+/=; 同一键重试时原样返回首次结果 "
                "(Idempotent-Replayed: true), 执行中409, 路由或参数不同422, 格式错误400, "
                "Redis不可用503"},
               {"name", "Idempotency-Key"},
               {"in", "header"},
               {"required", false},
               {"type", "string"}});
    }
    Json response{{"description", "OK"}};
    // A route with a null answer, such as alitest, keeps a response that has only its description.
    if (r.answer) response["schema"] = Json{{"$ref", "#/definitions/" + r.answer(defs)}};
    // Json::array is spelled out because a bare brace list is ambiguous to the library: a pair of
    // strings, for example, can be read as a key and its value.
    Json post{{"consumes", Json::array({"text/html"})},
              {"produces", Json::array({"application/json"})},
              {"tags", Json::array({r.tag})},
              {"summary", r.summary}};
    // Left out altogether when there is nothing to list: alitest has no form fields and takes no
    // key.
    if (!params.empty()) post["parameters"] = std::move(params);
    post["responses"] = Json{{"200", std::move(response)}};
    // The path is the key, so a second entry with the same path would replace the first. Paths
    // appear in the table's order.
    paths[r.path] = Json{{"post", std::move(post)}};
  }
  Json definitions = Json::object();
  for (auto& [name, def] : defs) definitions[name] = std::move(def);

  // Placeholders stand in as sentinel texts while the JSON is written, then take their places.
  Json doc{{"schemes", "@@schemes@@"},
           {"swagger", "2.0"},
           {"info",
            {{"description", "@@description@@"},
             {"title", "@@title@@"},
             {"contact", Json::object()},
             {"license", Json::object()},
             {"version", "@@version@@"}}},
           {"host", "@@host@@"},
           {"basePath", "@@basePath@@"},
           {"paths", std::move(paths)},
           {"definitions", std::move(definitions)}};
  std::string text = doc.dump(4, ' ', false);
  // The schemes sentinel includes its quotes, because the marshalled list must replace the whole
  // JSON string; the other values are filled in between quotes that stay. Until it is filled, the
  // result is therefore not valid JSON.
  const std::pair<std::string_view, std::string_view> placeholders[] = {
      {"\"@@schemes@@\"", "{{ marshal .Schemes }}"},
      {"@@description@@", "{{.Description}}"},
      {"@@title@@", "{{.Title}}"},
      {"@@version@@", "{{.Version}}"},
      {"@@host@@", "{{.Host}}"},
      {"@@basePath@@", "{{.BasePath}}"},
  };
  for (const auto& [sentinel, placeholder] : placeholders) {
    // Only the first match is replaced. That is the right one because the sentinels' members are
    // written ahead of the paths and definitions. A sentinel missing from the document would give
    // npos, and replace would throw std::out_of_range, so this list and the doc above must change
    // together.
    const auto at = text.find(sentinel);
    text.replace(at, sentinel.size(), placeholder);
  }
  return text;
}

}  // namespace docs::internal
