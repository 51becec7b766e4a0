#include "core/json.h"

#include <gtest/gtest.h>

namespace {

struct Data {
  int64_t ID = 0;
  std::string Name;
  std::vector<int32_t> List;
  std::shared_ptr<Data> Next;
  core::RawJson Any;
  static constexpr auto fields = std::tuple{
      core::Field{"ID", &Data::ID, "id"}, core::Field{"Name", &Data::Name, "name", core::kOmitEmpty},
      core::Field{"List", &Data::List, "list"}, core::Field{"Next", &Data::Next, "next"},
      core::Field{"Any", &Data::Any, "any"}};
};

TEST(Json, GoEncodingRules) {
  Data d;
  d.ID = 5;
  d.List = {1, 2};
  d.Next = std::make_shared<Data>();
  d.Next->Name = "<a&b>\n\"\xff";
  d.Any.text = "{\"k\":1}";
  EXPECT_EQ(core::json::Marshal(d),
            "{\"id\":5,\"list\":[1,2],\"next\":{\"id\":0,\"name\":\"\\u003ca\\u0026b\\u003e\\n\\\"\ufffd\","
            "\"list\":[],\"next\":null,\"any\":null},\"any\":{\"k\":1}}");
  EXPECT_EQ(core::json::Marshal(std::map<std::string, double>{{"b", 0.5}, {"a", 2}}),
            "{\"a\":2,\"b\":0.5}");
  EXPECT_EQ(core::json::Marshal(std::map<int64_t, int>{{2, 1}, {10, 2}, {-1, 3}}),
            "{\"-1\":3,\"10\":2,\"2\":1}");
  EXPECT_EQ(core::json::Marshal(std::vector<double>{1e-7, 2.5e-10, 1e-6, 1e20, 1e21, -3e-8}),
            "[1e-7,2.5e-10,0.000001,100000000000000000000,1e+21,-3e-8]");
}

}  // namespace
