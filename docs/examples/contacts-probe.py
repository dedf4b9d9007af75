"""The table "probe": one record that shows what an extract script has to
work with, the answer of one request to the feed among them."""


async def execute(context):
    details = context.connection.connection_details
    response = await context.connection.request(
        "GET", "keyed/feed", params={"account": details["account_id"], "limit": 2}, raise_on_error=False
    )
    body = response.json() or {}
    return [
        Record(
            table=context.table,
            data={
                "status": response.status_code,
                "ok": response.ok,
                "retry_after": response.headers.get("Retry-After"),
                "content_type": response.headers.get("Content-Type"),
                "ids": ",".join(item["id"] for item in body.get("results", [])),
                "error": body.get("error"),
                "inputs": ",".join(sorted(details)),
                "account": details["account_id"],
                "stop_check": context.stop_check is not None,
            },
        )
    ]
