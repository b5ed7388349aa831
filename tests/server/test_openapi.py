"""The OpenAPI document the server serves: the one in the tree, and its
examples are requests the server draws."""
import json
import os
import unittest

from support import JSON, ServerCase

DOCUMENT = os.path.join(os.path.dirname(__file__), "..", "..", "server", "web", "openapi.json")


class OpenApi(ServerCase):
    def test_the_served_document_is_the_trees(self):
        answer, data = self.server.request("GET", "/openapi.json")
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.getheader("Content-Type"), "application/json")
        with open(DOCUMENT, "rb") as f:
            self.assertEqual(data, f.read())
        self.assertEqual(json.loads(data)["openapi"], "3.1.0")

    def test_every_path_is_served(self):
        document = json.loads(self.server.request("GET", "/openapi.json")[1])
        for path, operations in document["paths"].items():
            for method in operations:
                with self.subTest(path=path, method=method):
                    served = path.replace("{format}", "png")
                    body = b"{}" if method == "post" else None
                    answer, data = self.server.request(method.upper(), served, body, JSON)
                    self.assertNotIn(answer.status, (404, 405), data)

    def test_the_examples_are_drawn(self):
        document = json.loads(self.server.request("GET", "/openapi.json")[1])
        count = 0
        for path, operations in document["paths"].items():
            for method, operation in operations.items():
                content = operation.get("requestBody", {}).get("content", {})
                for example in content.get("application/json", {}).get("examples", {}).values():
                    with self.subTest(path=path, example=example["summary"]):
                        answer, data = self.server.request(
                            method.upper(), path, json.dumps(example["value"]).encode(), JSON)
                        self.assertEqual(answer.status, 200, data)
                        self.assertIn(answer.getheader("Content-Type").split(";")[0],
                                      [*operation["responses"]["200"]["content"]])
                        count += 1
        self.assertGreaterEqual(count, 4)


if __name__ == "__main__":
    unittest.main()
