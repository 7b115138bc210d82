// The node's search page: lists the schemas, searches one by keyword with highlights, facets,
// a descending sort and paging, and opens a document in full.
//
// Everything a document holds is untrusted text. The page builds its DOM with createElement and
// textContent only; the highlight markers "<span>" and "</span>" of the search results are the
// one piece of markup it honours, and it rebuilds them itself as <mark> elements.
"use strict";

(function () {
  const HL_OPEN = "<span>";
  const HL_CLOSE = "</span>";
  // The search cluster pages no deeper than this many hits.
  const MAX_WINDOW = 10000;
  const MAX_DEFAULT_FACETS = 4;
  const NUMERIC_INDEX = new Set(["integer", "long", "short", "byte", "double", "float",
    "half_float", "scaled_float", "unsigned_long", "date", "boolean"]);
  const NUMERIC_AVRO = new Set(["int", "long", "float", "double", "boolean"]);

  const state = {
    schemas: {},        // name -> stored schema record
    schema: null,       // the chosen schema's name
    fields: [],         // [{name, searchable, facetable, primary}]
    primary: null,      // the primary field's name
    filters: [],        // [{type: "term", field, value}]
    page: 1,
    seq: 0,             // the newest search; older answers are dropped
  };

  const $ = (id) => document.getElementById(id);

  function el(tag, opts, ...children) {
    const node = document.createElement(tag);
    if (opts) {
      if (opts.cls) node.className = opts.cls;
      if (opts.text !== undefined) node.textContent = opts.text;
      if (opts.attrs) {
        for (const [k, v] of Object.entries(opts.attrs)) node.setAttribute(k, v);
      }
    }
    for (const c of children) {
      if (c !== null && c !== undefined) node.append(c);
    }
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  // Any JSON value as display text.
  function asText(v) {
    if (typeof v === "string") return v;
    if (v === undefined) return "";
    return JSON.stringify(v);
  }

  // One call of the API; resolves to the envelope's data or rejects with a readable message.
  async function api(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(path, init);
    } catch (e) {
      throw new Error("The node cannot be reached.");
    }
    let env = null;
    try {
      env = await res.json();
    } catch (e) {
      throw new Error(`The node answered HTTP ${res.status} without a result.`);
    }
    if (!env || typeof env !== "object" || typeof env.code !== "number") {
      throw new Error(`The node answered HTTP ${res.status} without a result.`);
    }
    if (env.code !== 0) {
      throw new Error(String(env.message || `error ${env.code}`));
    }
    return env.data;
  }

  function showMessage(text) {
    const m = $("message");
    m.textContent = text;
    m.hidden = !text;
  }

  // ---- schemas ---------------------------------------------------------------------------------

  async function loadSchemas() {
    const status = $("schema-status");
    status.textContent = "Loading…";
    try {
      const data = await api("GET", "/v1/list_schema");
      state.schemas = data && typeof data === "object" ? data : {};
    } catch (e) {
      status.textContent = `Schemas could not be listed: ${e.message}`;
      return;
    }
    const names = Object.keys(state.schemas).sort();
    const list = $("schema-list");
    clear(list);
    for (const name of names) {
      const button = el("button",
        { text: name, cls: "schema", attrs: { type: "button", "data-schema": name } });
      button.addEventListener("click", () => selectSchema(name));
      list.append(el("li", null, button));
    }
    status.textContent = names.length ? ""
      : "No schemas yet. Create one with POST /v1/create_schema.";
  }

  async function loadChainStatus() {
    try {
      const s = await api("GET", "/v1/app_status");
      $("chain").textContent = `height ${s.height} · ${s.document} document writes`;
    } catch (e) {
      $("chain").textContent = "";
    }
  }

  // The Avro type name of a field, looking through ["null", T] unions.
  function avroType(t) {
    if (typeof t === "string") return t;
    if (Array.isArray(t)) {
      const named = t.filter((x) => x !== "null");
      return named.length === 1 ? avroType(named[0]) : null;
    }
    if (t && typeof t === "object") return avroType(t.type);
    return null;
  }

  // What the page may do with each field: its "index" mapping says how the cluster holds it;
  // a field without one is mapped by the cluster from the first value it sees.
  function describeFields(schema) {
    const out = [];
    const fields = schema && Array.isArray(schema.fields) ? schema.fields : [];
    for (const f of fields) {
      if (!f || typeof f.name !== "string") continue;
      const index = f.index && typeof f.index === "object" ? f.index.type : undefined;
      const avro = avroType(f.type);
      let searchable;
      let facetable;
      if (typeof index === "string") {
        searchable = index === "text" || index === "keyword" || index === "match_only_text";
        facetable = index === "keyword" || NUMERIC_INDEX.has(index);
      } else {
        searchable = avro === "string";
        facetable = NUMERIC_AVRO.has(avro);
      }
      out.push({ name: f.name, searchable, facetable, primary: f.primary === true });
    }
    return out;
  }

  function checkbox(group, name, checked) {
    const input = el("input", { attrs: { type: "checkbox", value: name, name: group } });
    input.checked = checked;
    input.addEventListener("change", () => { state.page = 1; searchIfReady(); });
    return el("label", { cls: "check" }, input, " ", name);
  }

  function selectSchema(name) {
    state.schema = name;
    state.fields = describeFields(state.schemas[name]);
    const primary = state.fields.find((f) => f.primary);
    state.primary = primary ? primary.name : null;
    state.filters = [];
    state.page = 1;
    state.seq++;

    for (const b of document.querySelectorAll("#schema-list button")) {
      b.setAttribute("aria-current", b.dataset.schema === name ? "true" : "false");
    }
    const queryFields = $("query-fields");
    const facetFields = $("facet-fields");
    for (const fs of [queryFields, facetFields]) {
      for (const l of [...fs.querySelectorAll("label")]) l.remove();
    }
    const searchable = state.fields.filter((f) => f.searchable);
    for (const f of searchable) queryFields.append(checkbox("query_field", f.name, true));
    if (!searchable.length) {
      queryFields.append(el("label", { cls: "muted", text: "no text fields" }));
    }
    let facets = 0;
    for (const f of state.fields.filter((x) => x.facetable)) {
      const on = !f.primary && facets < MAX_DEFAULT_FACETS;
      if (on) facets++;
      facetFields.append(checkbox("aggs_field", f.name, on));
    }
    const order = $("order-by");
    clear(order);
    order.append(el("option", { text: "Relevance", attrs: { value: "" } }));
    for (const f of state.fields.filter((x) => x.facetable)) {
      order.append(el("option", { text: `${f.name}, highest first`, attrs: { value: f.name } }));
    }

    $("pick-schema").hidden = true;
    $("search-form").hidden = false;
    $("results").hidden = true;
    showMessage("");
    if ($("keyword").value.trim()) {
      search();
    } else {
      $("keyword").focus();
    }
  }

  // ---- searching -------------------------------------------------------------------------------

  function checked(group) {
    return [...document.querySelectorAll(`input[name="${group}"]:checked`)].map((i) => i.value);
  }

  function request(overrides) {
    return Object.assign({
      index: state.schema,
      query: $("keyword").value.trim(),
      query_field: checked("query_field"),
      aggs_field: checked("aggs_field"),
      order_by: $("order-by").value,
      limit: Number($("page-size").value),
      page: state.page,
      filters: state.filters,
    }, overrides);
  }

  function searchIfReady() {
    if (state.schema && $("keyword").value.trim()) search();
  }

  async function search() {
    const body = request({});
    if (!body.query) {
      showMessage("Type a keyword to search.");
      return;
    }
    if (!body.query_field.length) {
      showMessage("Choose at least one field to search in.");
      return;
    }
    const seq = ++state.seq;
    $("search-button").disabled = true;
    // Counts of a field that has chosen values come from a search without that field's
    // filters, so its other values stay on offer and can widen the result.
    const filtered = [...new Set(state.filters.map((f) => f.field))]
      .filter((field) => body.aggs_field.includes(field));
    const facetSearches = filtered.map((field) => api("POST", "/v1/search", request({
      aggs_field: [field], limit: 1, page: 1, order_by: "",
      filters: state.filters.filter((f) => f.field !== field),
    })).then((r) => [field, r.facet[field] || []]));
    try {
      const [result, ...facetLists] =
        await Promise.all([api("POST", "/v1/search", body), ...facetSearches]);
      if (seq !== state.seq) return;
      const facet = Object.assign({}, result.facet, Object.fromEntries(facetLists));
      showMessage("");
      render(result, facet, body);
    } catch (e) {
      if (seq !== state.seq) return;
      showMessage(`Search failed: ${e.message}`);
    } finally {
      if (seq === state.seq) $("search-button").disabled = false;
    }
  }

  function lastPage(info) {
    const size = Math.max(1, info.size);
    const pages = Math.max(1, Math.ceil(info.total_results / size));
    return Math.min(pages, Math.max(1, Math.floor(MAX_WINDOW / size)));
  }

  function render(result, facet, body) {
    const info = result.meta.page;
    $("results").hidden = false;
    const last = lastPage(info);
    const total = info.total_results;
    $("summary").textContent = `${total} ${total === 1 ? "result" : "results"} · ` +
      `search took ${result.search_time} ms`;
    renderActiveFilters();
    renderFacets(facet, body.aggs_field);
    renderHits(result.items, body.query);
    $("page-info").textContent = `Page ${info.current_page} of ${last}`;
    $("prev-page").disabled = info.current_page <= 1;
    $("next-page").disabled = info.current_page >= last;
  }

  function renderActiveFilters() {
    const chips = $("filter-chips");
    clear(chips);
    for (const f of state.filters) {
      const chip = el("button", { cls: "chip", text: `${f.field}: ${asText(f.value)} ×`,
        attrs: { type: "button", title: "Remove this filter" } });
      chip.addEventListener("click", () => toggleFilter(f.field, f.value));
      chips.append(chip);
    }
    $("active-filters").hidden = state.filters.length === 0;
  }

  function isActive(field, value) {
    return state.filters.some((f) => f.field === field && f.value === value);
  }

  function toggleFilter(field, value) {
    if (isActive(field, value)) {
      state.filters = state.filters.filter((f) => !(f.field === field && f.value === value));
    } else {
      state.filters = [...state.filters, { type: "term", field, value }];
    }
    state.page = 1;
    search();
  }

  function renderFacets(facet, fields) {
    const box = $("facets");
    clear(box);
    for (const field of fields) {
      const buckets = (facet[field] || []).slice();
      // A chosen value stays on show, so that it can be taken back, even with no hits left.
      for (const f of state.filters) {
        if (f.field === field && !buckets.some((b) => b.value === f.value)) {
          buckets.push({ value: f.value, doc_count: 0 });
        }
      }
      const group = el("div", { cls: "facet", attrs: { "data-field": field } },
        el("h3", { text: field }));
      if (!buckets.length) group.append(el("p", { cls: "muted", text: "no values" }));
      for (const b of buckets) {
        const active = isActive(field, b.value);
        const button = el("button", { cls: "facet-value",
          attrs: { type: "button", "aria-pressed": String(active),
            "data-value": asText(b.value) } },
          el("span", { cls: "facet-label", text: asText(b.value) }),
          el("span", { cls: "count", text: String(b.doc_count) }));
        button.addEventListener("click", () => toggleFilter(field, b.value));
        group.append(button);
      }
      box.append(group);
    }
    box.hidden = fields.length === 0;
  }

  // Appends a highlight fragment: the text between the markers becomes a <mark>, everything
  // else stays text, whatever it looks like.
  function appendFragment(parent, fragment) {
    let rest = String(fragment);
    while (rest.length) {
      const open = rest.indexOf(HL_OPEN);
      if (open < 0) break;
      const close = rest.indexOf(HL_CLOSE, open + HL_OPEN.length);
      if (close < 0) break;
      if (open > 0) parent.append(document.createTextNode(rest.slice(0, open)));
      parent.append(el("mark", { text: rest.slice(open + HL_OPEN.length, close) }));
      rest = rest.slice(close + HL_CLOSE.length);
    }
    if (rest.length) parent.append(document.createTextNode(rest));
  }

  function shorten(text, max) {
    return text.length > max ? `${text.slice(0, max - 1)}…` : text;
  }

  function renderHits(items, query) {
    const list = $("hits");
    clear(list);
    if (!items.length) {
      list.append(el("li", { cls: "no-results", attrs: { id: "no-results" },
        text: `No documents match “${query}”.` }));
      return;
    }
    for (const item of items) {
      const doc = item.data && typeof item.data === "object" ? item.data : {};
      const id = state.primary !== null && doc[state.primary] !== undefined
        ? asText(doc[state.primary]) : null;
      const li = el("li", { cls: "hit" });
      const title = el("button", { cls: "open link", text: id === null ? "(no id)" : id,
        attrs: { type: "button", title: "Open the whole document" } });
      if (id === null) title.disabled = true;
      else title.addEventListener("click", () => openDocument(id));
      li.append(el("div", { cls: "hit-head" }, title));

      const highlight = item.highlight && typeof item.highlight === "object" ? item.highlight : {};
      for (const [field, fragments] of Object.entries(highlight)) {
        const line = el("p", { cls: "highlight" }, el("span", { cls: "field-name", text: field }));
        (Array.isArray(fragments) ? fragments : []).forEach((fragment, i) => {
          if (i > 0) line.append(" … ");
          appendFragment(line, fragment);
        });
        li.append(line);
      }
      const fields = el("dl", { cls: "hit-fields" });
      for (const [k, v] of Object.entries(doc)) {
        if (k === state.primary || k in highlight || k.startsWith("_")) continue;
        fields.append(el("dt", { text: k }), el("dd", { text: shorten(asText(v), 160) }));
      }
      if (fields.firstChild) li.append(fields);
      list.append(li);
    }
  }

  // ---- one document ----------------------------------------------------------------------------

  async function openDocument(id) {
    const dialog = $("doc-dialog");
    $("doc-title").textContent = id;
    const fields = $("doc-fields");
    clear(fields);
    const msg = $("doc-message");
    msg.textContent = "Loading…";
    msg.hidden = false;
    if (typeof dialog.showModal === "function") {
      if (!dialog.open) dialog.showModal();
    } else {
      dialog.setAttribute("open", "");
    }
    const schema = state.schema;
    try {
      const data = await api("POST", "/v1/get_docs", { schema_name: schema, doc_ids: [id] });
      const doc = data && data.hits ? data.hits[id] : undefined;
      if (doc === undefined) {
        msg.textContent = "This document is not in the index.";
        return;
      }
      msg.hidden = true;
      for (const [k, v] of Object.entries(doc)) {
        const value = typeof v === "object" && v !== null
          ? el("pre", { text: JSON.stringify(v, null, 2) }) : asText(v);
        fields.append(el("dt", { text: k }), el("dd", null, value));
      }
    } catch (e) {
      msg.textContent = `The document could not be read: ${e.message}`;
    }
  }

  function closeDocument() {
    const dialog = $("doc-dialog");
    if (typeof dialog.close === "function") dialog.close();
    else dialog.removeAttribute("open");
  }

  // ---- wiring ----------------------------------------------------------------------------------

  function init() {
    $("search-form").addEventListener("submit", (e) => {
      e.preventDefault();
      state.page = 1;
      search();
    });
    $("order-by").addEventListener("change", () => { state.page = 1; searchIfReady(); });
    $("page-size").addEventListener("change", () => { state.page = 1; searchIfReady(); });
    $("prev-page").addEventListener("click", () => {
      state.page = Math.max(1, state.page - 1);
      search();
    });
    $("next-page").addEventListener("click", () => { state.page += 1; search(); });
    $("clear-filters").addEventListener("click", () => {
      state.filters = [];
      state.page = 1;
      search();
    });
    $("doc-close").addEventListener("click", closeDocument);
    loadSchemas();
    loadChainStatus();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
  else init();
})();
