"""The search page in headless Chromium against a real node: keyword search with highlights,
facets that narrow and widen, sorting and paging, a document opened in full, hostile document
text shown as text, the no-results message, and a phone-width layout.

Set NORVASK_SCREENSHOT=1 to write docs/search-page.png from the facet test."""

import json
import os
import uuid

import pytest
import requests
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from framework import REPO_ROOT, LocalNet
from framework.util import wait_until

GENRES = ("sf", "classic", "poetry")
# No full stops: the highlighter cuts fragments at sentence ends, and the markup must stay in one.
HOSTILE_TITLE = 'Sea <img src=x onerror="__pwned=1"> tale'
HOSTILE_BODY = "<script>__pwned=2</script> <b>bold</b> & more"


def unique(stem: str) -> str:
    return f"{stem}{uuid.uuid4().hex[:8]}"


def book_schema(name):
    return {"type": "record", "name": name, "fields": [
        {"name": "id", "type": "string", "primary": True, "index": {"type": "keyword"}},
        {"name": "title", "type": "string", "index": {"type": "text"}},
        {"name": "body", "type": "string", "index": {"type": "text"}},
        {"name": "genre", "type": "string", "index": {"type": "keyword"}},
        {"name": "year", "type": "int", "index": {"type": "integer"}}]}


def corpus():
    """14 books with "Sea" in the title (one of them hostile), 4 without."""
    books = []
    for i in range(13):
        books.append({"id": f"s{i:02d}", "title": f"The Sea of Story {i}",
                      "body": f"A long voyage, part {i}.", "genre": GENRES[i % 3],
                      "year": 1960 + i})
    books.append({"id": "h00", "title": HOSTILE_TITLE, "body": HOSTILE_BODY, "genre": "sf",
                  "year": 1900})
    for i in range(4):
        books.append({"id": f"m{i:02d}", "title": f"Mountain Tales {i}", "body": "Rocks.",
                      "genre": "classic", "year": 1990 + i})
    return books


BOOKS = corpus()
SEA = [b for b in BOOKS if "Sea" in b["title"]]


def post(node, path, body):
    return requests.post(node.api_url + path, data=json.dumps(body),
                         headers={"access_token": "alice"}, timeout=30).json()


@pytest.fixture(scope="module")
def library(tmp_path_factory, elasticsearch):
    """A node holding the corpus under one schema and a second schema with no documents:
    (node, books schema, empty schema)."""
    net = LocalNet(tmp_path_factory.mktemp("page"), elasticsearch.url)
    try:
        node = net.add_node()
        node.tendermint.timeout_commit = "300ms"
        net.start(node)
        books, empty = unique("books"), unique("empty")
        wait_until(lambda: post(node, "/v1/create_schema",
                                {"schema_name": books, "data": book_schema(books)})["code"] == 0,
                   what="the HTTP API", watch=[node, node.tendermint])
        assert post(node, "/v1/create_schema",
                    {"schema_name": empty, "data": book_schema(empty)})["code"] == 0

        def committed(name):
            answer = requests.get(node.api_url + "/v1/get_schema",
                                  params={"schema_name": name}, timeout=10).json()
            return answer["code"] == 0
        wait_until(lambda: committed(books) and committed(empty), what="the schemas")
        for doc in BOOKS:
            answer = post(node, "/v1/put_doc", {"schema_name": books, "doc_data": doc})
            assert answer["code"] == 0, answer

        def indexed():
            answer = post(node, "/v1/get_docs", {"schema_name": books,
                                                 "doc_ids": [b["id"] for b in BOOKS]})
            return answer["code"] == 0 and answer["data"]["total"] == len(BOOKS)
        wait_until(indexed, what="the corpus indexed", timeout=60)
        yield node, books, empty
    finally:
        net.stop_all()


@pytest.fixture(scope="module")
def browser():
    os.environ["SE_AVOID_STATS"] = "true"  # no statistics, no driver download
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--window-size=1280,1000", "--lang=en-US"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        yield driver
    finally:
        driver.quit()


class Page:
    """The search page of one node in the browser."""

    def __init__(self, driver, node):
        self.d = driver
        self.d.set_window_size(1280, 1000)
        self.d.get(node.api_url + "/")
        self.d.get_log("browser")  # start each test with an empty console
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "#schema-list button"))

    def wait(self, until, timeout=15):
        return WebDriverWait(self.d, timeout).until(until)

    def find(self, css):
        return self.d.find_element(By.CSS_SELECTOR, css)

    def all(self, css):
        return self.d.find_elements(By.CSS_SELECTOR, css)

    def choose(self, schema):
        self.find(f'#schema-list button[data-schema="{schema}"]').click()
        self.wait(lambda d: self.find("#search-form").is_displayed())

    def _settled(self, before):
        """Waits for a search that started after `before` (the summary's earlier text) to end."""
        def done(_):
            button = self.find("#search-button")
            summary = self.find("#summary").text
            return button.is_enabled() and (summary != before or self.find("#message").text)
        self.wait(done)

    def act(self, action):
        """Runs an action that starts a search and waits for its answer."""
        self.d.execute_script("document.getElementById('summary').textContent = '';")
        action()
        self._settled("")

    def search(self, keyword):
        box = self.find("#keyword")
        box.clear()
        box.send_keys(keyword)
        self.act(lambda: box.send_keys(Keys.ENTER))

    def total(self):
        return int(self.find("#summary").text.split()[0])

    def hit_ids(self):
        return [b.text for b in self.all("#hits .hit .open")]

    def facet(self, field, value):
        return self.find(f'#facets .facet[data-field="{field}"] button[data-value="{value}"]')

    def console_errors(self):
        return [e for e in self.d.get_log("browser") if e["level"] == "SEVERE"]


def test_keyword_search_shows_highlighted_hits_and_the_total(browser, library):
    node, books, _ = library
    page = Page(browser, node)
    assert books in [b.text for b in page.all("#schema-list button")]
    page.choose(books)
    # The text fields are offered for the keyword, the keyword and numeric fields as facets.
    assert [i.get_attribute("value") for i in page.all('input[name="query_field"]')] == \
        ["id", "title", "body", "genre"]
    assert [i.get_attribute("value") for i in page.all('input[name="aggs_field"]')] == \
        ["id", "genre", "year"]
    page.search("sea")

    assert page.total() == len(SEA)
    assert "search took" in page.find("#summary").text
    hits = page.all("#hits .hit")
    assert len(hits) == 10
    for hit in hits:
        marks = hit.find_elements(By.CSS_SELECTOR, ".highlight mark")
        assert [m.text for m in marks] == ["Sea"]
    assert page.find("#page-info").text == "Page 1 of 2"
    assert page.console_errors() == []


def test_facets_narrow_widen_and_clear(browser, library):
    node, books, _ = library
    page = Page(browser, node)
    page.choose(books)
    page.search("sea")
    counts = {g: sum(1 for b in SEA if b["genre"] == g) for g in GENRES}
    assert page.facet("genre", "sf").text.split()[-1] == str(counts["sf"])

    page.act(lambda: page.facet("genre", "sf").click())
    assert page.total() == counts["sf"]
    assert page.facet("genre", "sf").get_attribute("aria-pressed") == "true"
    # The other values of the field stay on offer, with their own counts.
    assert page.facet("genre", "classic").text.split()[-1] == str(counts["classic"])

    page.act(lambda: page.facet("genre", "classic").click())
    assert page.total() == counts["sf"] + counts["classic"]
    assert page.find("#filter-chips").text.count("genre:") == 2

    # A second field narrows what the first allowed.
    page.act(lambda: page.facet("year", "1900").click())
    assert page.total() == 1
    assert page.hit_ids() == ["h00"]

    if os.environ.get("NORVASK_SCREENSHOT"):
        page.act(lambda: page.facet("year", "1900").click())
        browser.save_screenshot(str(REPO_ROOT / "docs" / "search-page.png"))

    page.act(lambda: page.find("#clear-filters").click())
    assert page.total() == len(SEA)
    assert not page.find("#active-filters").is_displayed()
    assert page.console_errors() == []


def test_sorting_and_paging(browser, library):
    node, books, _ = library
    page = Page(browser, node)
    page.choose(books)
    page.find("#keyword").send_keys("sea")
    page.act(lambda: page.find('#order-by option[value="year"]').click())
    newest = [b["id"] for b in sorted(SEA, key=lambda b: -b["year"])]
    assert page.hit_ids() == newest[:10]
    assert not page.find("#next-page").get_attribute("disabled")
    assert page.find("#prev-page").get_attribute("disabled")

    page.act(lambda: page.find("#next-page").click())
    assert page.hit_ids() == newest[10:]
    assert page.find("#page-info").text == "Page 2 of 2"
    assert page.find("#next-page").get_attribute("disabled")

    page.act(lambda: page.find("#prev-page").click())
    assert page.hit_ids() == newest[:10]


def test_a_document_opens_in_full(browser, library):
    node, books, _ = library
    page = Page(browser, node)
    page.choose(books)
    page.search("voyage")
    book = next(b for b in BOOKS if b["id"] == page.hit_ids()[0])
    page.find("#hits .hit .open").click()
    page.wait(lambda d: page.all("#doc-fields dt"))
    dialog = page.find("#doc-dialog")
    assert dialog.is_displayed()
    assert page.find("#doc-title").text == book["id"]
    shown = dict(zip([e.text for e in page.all("#doc-fields dt")],
                     [e.text for e in page.all("#doc-fields dd")]))
    # Every field of the document, and whatever the node keeps beside them.
    assert {k: shown.get(k) for k in book} == {k: str(v) for k, v in book.items()}
    page.find("#doc-close").click()
    assert not dialog.is_displayed()


def test_document_text_with_html_is_shown_as_text_and_runs_nothing(browser, library):
    node, books, _ = library
    page = Page(browser, node)
    page.choose(books)
    page.search("tale")
    assert page.hit_ids() == ["h00"]
    hit = page.find("#hits .hit")
    highlight = hit.find_element(By.CSS_SELECTOR, ".highlight").text
    assert highlight == "title" + HOSTILE_TITLE
    assert [m.text for m in hit.find_elements(By.CSS_SELECTOR, "mark")] == ["tale"]
    assert HOSTILE_BODY in hit.text

    page.find("#hits .hit .open").click()
    page.wait(lambda d: page.all("#doc-fields dd"))
    shown = [e.text for e in page.all("#doc-fields dd")]
    assert HOSTILE_TITLE in shown and HOSTILE_BODY in shown

    # Nothing of the documents became markup, and nothing ran.
    assert page.all("#hits img, #hits script, #hits b, #doc-dialog img, #doc-dialog script") == []
    assert browser.execute_script("return window.__pwned") is None
    assert page.console_errors() == []


def test_a_schema_without_documents_shows_the_no_results_message(browser, library):
    node, _, empty = library
    page = Page(browser, node)
    page.choose(empty)
    page.search("sea")
    assert page.total() == 0
    assert page.find("#no-results").text == "No documents match “sea”."
    assert page.find("#next-page").get_attribute("disabled")
    assert not page.find("#message").is_displayed()


def test_errors_are_shown_in_words(browser, library):
    node, books, _ = library
    page = Page(browser, node)
    page.choose(books)
    # Sorting by a text field is refused by the search cluster.
    browser.execute_script(
        "const o = document.createElement('option'); o.value = 'title'; o.textContent = 'title';"
        "document.getElementById('order-by').append(o);")
    page.find("#keyword").send_keys("sea")
    page.act(lambda: page.find('#order-by option[value="title"]').click())
    message = page.find("#message")
    assert message.is_displayed()
    assert message.text.startswith("Search failed: internal error: failed to call abci query")

    page.find("#keyword").clear()
    page.find("#search-button").click()
    assert page.find("#message").text == "Type a keyword to search."


def test_the_page_fits_a_phone(browser, library):
    node, books, _ = library
    page = Page(browser, node)
    browser.set_window_size(390, 844)
    page.choose(books)
    page.search("sea")
    assert page.total() == len(SEA)
    overflow = browser.execute_script(
        "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
    assert overflow <= 0
    # One column: the facets sit above the hits.
    facets = page.find("#facets").rect
    first_hit = page.find("#hits .hit").rect
    assert facets["y"] + facets["height"] <= first_hit["y"]
