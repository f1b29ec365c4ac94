// The scope page: plots each controller's terms from the server's event stream and sends edited gains.
'use strict';

const WINDOW_S = 60;         // plotted history
const MIN_STEP_S = 0.05;     // at most 20 points a second per chart: the page keeps up whatever the state rate
const DRAW_MS = 250;         // chart redraw period
const STALE_S = 5;           // diagnostics older than this show as stale
// Key in a state message, label, colour, whether it is one of the three terms (hidden unless asked for).
const SERIES = [['m', 'measure', '#1565c0', false], ['p', 'proportional', '#2e7d32', true],
                ['i', 'integral', '#6a1b9a', true], ['d', 'derivative', '#ef6c00', true],
                ['o', 'output', '#424242', false], ['c', 'command', '#00838f', false]];
// Per chart: the measure's unit, and the command's, in which the terms and the output are too.
const UNITS = [['m', 'm/s'], ['m', 'm/s'], ['m', 'm/s'], ['rad', 'rad/s']];
// Entries of an item that the node does not read: not offered for editing.
const UNUSED = { desired_pose: [3, 4] };
const token = new URLSearchParams(location.search).get('token') || '';

// What the tests and the operator can read: points received and drawn, lags (s) of the latest messages, the
// editable items (name -> count of numbers) as the server lists them, the parameter's values (config), which the
// edit fields start from, and what the node confirmed it runs (running).
const scope = window.scope = { received: 0, charts: [], lags: [], diagnostics: null, config: {}, items: {},
                               running: {} };

// The measure on the left axis in its own unit; terms, output and command on the right one, in the command's.
function makeChart(axis) {
  const [measureUnit, commandUnit] = UNITS[axis];
  const datasets = SERIES.map(([key, label, color, term]) => ({
    label, borderColor: color, data: [], borderWidth: 1, hidden: term, yAxisID: key === 'm' ? 'y' : 'y1' }));
  datasets.push({ label: 'saturated', data: [], showLine: false, pointRadius: 3, borderColor: '#c62828',
                  backgroundColor: '#c62828', yAxisID: 'y1' });
  return new Chart(document.getElementById('chart-' + axis), {
    type: 'line',
    data: { datasets },
    options: { animation: false, parsing: false, normalized: true, maintainAspectRatio: false,
               elements: { point: { radius: 0 } },
               scales: { y: { position: 'left', title: { display: true, text: 'measure (' + measureUnit + ')' } },
                         y1: { position: 'right', grid: { drawOnChartArea: false },
                               title: { display: true, text: 'terms, output, command (' + commandUnit + ')' } },
                         x: { type: 'linear', title: { display: true, text: 'time before the latest step (s)' },
                              // Every 10 s back from the latest step.
                              afterBuildTicks: (scale) => {
                                scale.ticks = [60, 50, 40, 30, 20, 10, 0].map((k) => ({ value: latest - k }));
                              },
                              ticks: { callback: (t) => (t - latest).toFixed(0) } } },
               plugins: { legend: { labels: { boxWidth: 12 } } } },
  });
}

// Shows or hides the proportional, integral and derivative terms on every chart.
function showTerms(shown) {
  for (const chart of scope.charts) {
    SERIES.forEach(([, , , term], k) => { if (term) chart.data.datasets[k].hidden = !shown; });
    chart.update('none');
  }
}

let lastStored = [-Infinity, -Infinity, -Infinity, -Infinity];
let latest = 0;

function onState(state) {
  scope.received++;
  latest = state.t;
  scope.lags.push(Date.now() / 1000 - state.t);
  if (scope.lags.length > 1000) scope.lags.shift();
  for (let axis = 0; axis < 4; axis++) {
    if (state.t - lastStored[axis] < MIN_STEP_S && !state.s[axis]) continue;
    lastStored[axis] = state.t;
    const sets = scope.charts[axis].data.datasets;
    SERIES.forEach(([key], k) => sets[k].data.push({ x: state.t, y: state[key][axis] }));
    if (state.s[axis]) sets[SERIES.length].data.push({ x: state.t, y: state.o[axis] });
  }
}

function draw() {
  for (const chart of scope.charts) {
    for (const set of chart.data.datasets) {
      while (set.data.length && set.data[0].x < latest - WINDOW_S) set.data.shift();
    }
    chart.options.scales.x.min = latest - WINDOW_S;
    chart.options.scales.x.max = latest;
    chart.update('none');
  }
  if (scope.lags.length) {
    document.getElementById('lag').textContent =
        'lag ' + (1000 * scope.lags[scope.lags.length - 1]).toFixed(0) + ' ms, ' + scope.received + ' steps';
  }
  const badge = document.getElementById('diagnostics');
  const diag = scope.diagnostics;
  const stale = !diag || Date.now() / 1000 - diag.at > STALE_S;
  // What the node runs is only as sure as the node is alive.
  document.body.classList.toggle('stale', stale);
  if (stale) {
    badge.className = 'level-3';
    badge.textContent = 'STALE: no diagnostics from hover_lock';
  } else {
    badge.className = 'level-' + diag.level;
    badge.textContent = ['OK', 'WARN', 'ERROR', 'STALE'][diag.level] + ': ' + diag.message;
  }
}

// The parameter's values: the edit fields follow them until the operator types in them. An item the
// configuration lacks (an axis's bounds or filter) cannot be edited here.
function onConfig(config) {
  scope.config = config;
  for (const item of Object.keys(scope.items)) {
    document.querySelectorAll('#edit-' + item + ' input').forEach((input) => {
      input.disabled = !config[item];
      input.title = config[item] ? '' : 'not in the configuration: add ' + item + ' to the document to change it here';
      if (!input.dataset.edited && config[item]) input.value = config[item][input.dataset.index];
    });
  }
  onRunning(scope.running);
}

// What the node confirmed it runs: after an apply, or when its diagnostics say it loaded a configuration.
function onRunning(running) {
  scope.running = running;
  document.getElementById('mode').textContent = running.mode === undefined ? '' : '(mode ' + running.mode + ')';
  for (const item of Object.keys(scope.items)) {
    const unused = UNUSED[item] || [];
    const shown = (running[item] || []).map((v, k) => (unused.includes(k) ? '-' : v)).join(' ');
    document.getElementById('now-' + item).textContent =
        shown && !scope.config[item] ? shown + ' (default)' : shown;
  }
}

// One row per editable item: its name, the running values and a field per number.
function makeEditor() {
  const table = document.getElementById('items');
  for (const [item, count] of Object.entries(scope.items)) {
    const row = table.insertRow();
    const name = document.createElement('th');
    name.textContent = item;
    row.appendChild(name);
    row.insertCell().id = 'now-' + item;
    const cell = row.insertCell();
    cell.id = 'edit-' + item;
    for (let k = 0; k < count; k++) {
      if ((UNUSED[item] || []).includes(k)) continue;
      const input = document.createElement('input');
      input.id = item + '-' + k;
      input.dataset.index = k;
      input.addEventListener('input', () => { input.dataset.edited = '1'; });
      cell.appendChild(input);
    }
  }
  document.getElementById('apply').addEventListener('click', apply);
}

// The scope's answer to an apply of body.
async function post(body) {
  try {
    const response = await fetch('apply', { method: 'POST', body: JSON.stringify(body),
                                            headers: { 'Content-Type': 'application/json', 'X-Scope-Token': token } });
    return await response.json();
  } catch (error) {
    return { success: false, message: 'no answer from the scope: ' + error };
  }
}

// Asks the operator in a dialog whether to apply despite why; resolves true for "Apply anyway".
function confirmed(why) {
  const dialog = document.getElementById('confirm');
  document.getElementById('confirm-why').textContent = why;
  dialog.returnValue = '';
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'apply'), { once: true });
  });
}

// Sends the items whose fields differ from the parameter's values (entries not offered keep theirs); the server
// checks the numbers and holds back changes that need a confirmation, which the dialog then asks for.
async function apply() {
  const edits = {};
  for (const [item, count] of Object.entries(scope.items)) {
    const now = scope.config[item];
    if (!now) continue;
    const values = [];
    for (let k = 0; k < count; k++) {
      const input = document.getElementById(item + '-' + k);
      const text = input ? input.value.trim() : String(now[k]);
      values.push(text === '' ? null : Number(text));
    }
    if (values.some((v, k) => v !== now[k])) edits[item] = values;
  }
  const answer = document.getElementById('answer');
  if (!Object.keys(edits).length) {
    answer.className = '';
    answer.textContent = 'nothing changed';
    return;
  }
  let result = await post(edits);
  if (result.confirm) {
    if (!(await confirmed(result.reasons.join('\n')))) {
      answer.className = 'refused';
      answer.textContent = 'not applied: ' + result.message;
      return;
    }
    result = await post(Object.assign({ confirm: true }, edits));
  }
  answer.className = result.success ? '' : 'refused';
  answer.textContent = (result.success ? 'applied: ' : 'refused: ') + result.message;
  if (result.success) document.querySelectorAll('input').forEach((input) => { delete input.dataset.edited; });
}

function connect() {
  const events = new EventSource('events');
  events.addEventListener('state', (e) => onState(JSON.parse(e.data)));
  events.addEventListener('config', (e) => onConfig(JSON.parse(e.data)));
  events.addEventListener('running', (e) => onRunning(JSON.parse(e.data)));
  events.addEventListener('diagnostics', (e) => {
    scope.diagnostics = Object.assign(JSON.parse(e.data), { at: Date.now() / 1000 });
  });
}

// The editor needs the item list before the configuration arrives on the event stream.
async function start() {
  for (let axis = 0; axis < 4; axis++) scope.charts.push(makeChart(axis));
  document.getElementById('terms').addEventListener('change', (e) => showTerms(e.target.checked));
  setInterval(draw, DRAW_MS);
  try {
    scope.items = await (await fetch('items')).json();
  } catch (error) {
    document.getElementById('answer').textContent = 'no item list from the scope: ' + error;
  }
  makeEditor();
  connect();
}

start();
