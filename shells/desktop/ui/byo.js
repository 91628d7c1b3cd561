'use strict';
// The bring-your-own storage dialog: step 1 lists the providers, step 2 shows
// the chosen one's form (credential fields, or the account link through the
// browser). One provider per disk. Typed credentials live only in the form's
// inputs, which are removed whenever the form is left, the dialog closes or
// the session locks; the OAuth refresh token never reaches the page.

const BYO_PROVIDERS = [
  {
    id: 's3',
    icon: '🪣',
    name: 'S3 / compatibile',
    desc: 'Il tuo bucket AWS S3, MinIO, Ceph, Garage… Ideale se hai già uno storage object.',
    protection: 'forte',
    protectionLabel: 'Anti-ransomware forte (con Object Lock)',
    available: true,
    fields: [
      { key: 'endpoint', label: 'Endpoint', hint: 'https://s3.eu-central-1.amazonaws.com' },
      { key: 'region', label: 'Region', hint: 'us-east-1' },
      { key: 'bucket', label: 'Bucket' },
      { key: 'access', label: 'Access key' },
      { key: 'secret', label: 'Secret key', password: true },
    ],
    toBackend: (v) => ({
      kind: 's3', endpoint: v.endpoint, region: v.region || 'us-east-1', bucket: v.bucket, access: v.access, secret: v.secret,
    }),
    validate: (v) => (v.endpoint && v.bucket && v.access && v.secret ? null : 'Compila endpoint, bucket, access e secret.'),
  },
  {
    id: 'webdav',
    icon: '🌐',
    name: 'WebDAV',
    desc: 'Il tuo Nextcloud, ownCloud o NAS. Semplice: bastano URL e app-password.',
    protection: 'best',
    protectionLabel: 'Anti-ransomware best-effort',
    available: true,
    fields: [
      { key: 'base_url', label: 'URL WebDAV', hint: 'https://cloud.esempio.it/remote.php/dav/files/utente' },
      { key: 'username', label: 'Username' },
      { key: 'password', label: 'App-password', password: true },
    ],
    toBackend: (v) => ({ kind: 'webdav', base_url: v.base_url, username: v.username, password: v.password }),
    validate: (v) => (v.base_url && v.username && v.password ? null : 'Compila URL, username e app-password.'),
  },
  {
    id: 'dropbox',
    icon: '📦',
    name: 'Dropbox',
    desc: 'Collega il tuo Dropbox: nessuna chiave da inserire, dai solo il consenso nel browser.',
    protection: 'best',
    protectionLabel: 'Anti-ransomware best-effort',
    available: true,
    oauth: true,
    connectCmd: 'dropbox_connect',
    toBackend: () => ({ kind: 'dropbox' }),
  },
  {
    id: 'gdrive',
    icon: '🗂',
    name: 'Google Drive',
    desc: 'Collega il tuo Google Drive: nessuna chiave da inserire, dai solo il consenso nel browser.',
    protection: 'best',
    protectionLabel: 'Anti-ransomware best-effort',
    available: true,
    oauth: true,
    connectCmd: 'gdrive_connect',
    toBackend: () => ({ kind: 'gdrive' }),
  },
  {
    id: 'onedrive',
    icon: '☁️',
    name: 'OneDrive',
    desc: 'Collega il tuo OneDrive: nessuna chiave da inserire, dai solo il consenso nel browser.',
    protection: 'best',
    protectionLabel: 'Anti-ransomware best-effort',
    available: true,
    oauth: true,
    connectCmd: 'onedrive_connect',
    toBackend: () => ({ kind: 'onedrive' }),
  },
];

// Keyed by a label from disk data: no prototype, so "constructor" and the
// like answer nothing.
const PROVIDER_CONNECT_CMD = Object.assign(Object.create(null), {
  Dropbox: 'dropbox_connect',
  'Google Drive': 'gdrive_connect',
  OneDrive: 'onedrive_connect',
});

let byoDiskName = '';
let byoProvider = null;
let byoOauthLinked = false;
let byoConnecting = false;
let byoEphemeral = false;

function _byoRow(id) {
  return BYO_PROVIDERS.find((p) => p.id === id) || null;
}

function byoVisible() {
  return !$('byo-overlay').classList.contains('hidden');
}

// Removes every typed credential: the inputs go with their values.
function _byoForgetFields() {
  for (const i of $('byo-fields').querySelectorAll('input')) i.value = '';
  $('byo-fields').replaceChildren();
}

function _byoCancelLink() {
  if (byoConnecting && byoProvider && byoProvider.connectCmd) {
    invoke(byoProvider.connectCmd + '_cancel').catch(() => {});
  }
}

function openByoModal(name) {
  byoEphemeral = !$('create-cached').checked;
  closeCreate();
  byoDiskName = name || '';
  byoProvider = null;
  renderByoProviders();
  byoShowProviders();
  $('byo-overlay').classList.remove('hidden');
}

function closeByoModal() {
  _byoForgetFields();
  $('byo-overlay').classList.add('hidden');
}

function byoShowProviders() {
  $('byo-msg').textContent = '';
  _byoForgetFields();
  $('byo-step-form').classList.add('hidden');
  $('byo-step-provider').classList.remove('hidden');
  $('byo-modal-close').textContent = 'Chiudi';
}

function byoShowForm() {
  $('byo-msg').textContent = '';
  $('byo-step-provider').classList.add('hidden');
  $('byo-step-form').classList.remove('hidden');
  $('byo-modal-close').textContent = '← Indietro';
}

function byoCloseOrBack() {
  _byoCancelLink();
  if (!$('byo-step-form').classList.contains('hidden')) byoShowProviders();
  else closeByoModal();
}

function byoCollect() {
  const v = {};
  for (const i of $('byo-fields').querySelectorAll('input.byo-f')) {
    v[i.dataset.key] = i.dataset.pw ? i.value : i.value.trim();
  }
  return v;
}

function byoFormValid() {
  if (!byoProvider) return false;
  const name = $('byo-name').value.trim();
  if (name === '' || diskNames.includes(name.toLowerCase())) return false;
  if (byoProvider.oauth) return byoOauthLinked;
  return byoProvider.validate(byoCollect()) === null;
}

function byoRefreshCreate() {
  $('byo-create').disabled = !byoFormValid();
}

function makeByoCard(p) {
  const card = _el('div', 'type-card byo-provider' + (p.available ? '' : ' disabled'));
  card.dataset.provider = p.id;
  const head = _el('div', 'type-head');
  head.innerHTML = '<span class="type-icon">' + p.icon + '</span><span class="type-name">' + escapeHtml(p.name) + '</span>' +
    (p.available ? '' : '<span class="soon-badge">Prossimamente</span>');
  card.append(head, _el('div', 'muted small type-desc', p.desc));
  if (p.protectionLabel) card.append(_el('span', 'prot-badge prot-' + p.protection, p.protectionLabel));
  if (p.available) card.addEventListener('click', () => openProviderForm(p.id));
  return card;
}

function renderByoProviders() {
  const box = $('byo-providers');
  box.replaceChildren();
  for (const id of ['gdrive', 'onedrive', 'dropbox']) {
    const p = _byoRow(id);
    if (p) box.append(makeByoCard(p));
  }
  const more = ['webdav', 's3'].map(_byoRow).filter(Boolean);
  if (more.length === 0) return;
  const details = _el('details', 'byo-more');
  details.append(_el('summary', 'byo-more-summary', 'Altri provider (WebDAV, S3)'));
  const list = _el('div', 'byo-more-list');
  for (const p of more) list.append(makeByoCard(p));
  details.append(list);
  box.append(details);
}

function openProviderForm(id) {
  const p = _byoRow(id);
  if (!p) return;
  byoProvider = p;
  byoOauthLinked = false;
  $('byo-msg').textContent = '';
  $('byo-form-title').textContent = p.icon + ' ' + p.name;
  $('byo-form-desc').textContent = p.desc;
  $('byo-name').value = byoDiskName;
  _byoForgetFields();
  const fbox = $('byo-fields');
  if (p.oauth) {
    renderOauthConnect(fbox);
  } else {
    for (const f of p.fields) {
      const input = _el('input', 'byo-f');
      input.dataset.key = f.key;
      if (f.password) input.dataset.pw = '1';
      input.type = f.password ? 'password' : 'text';
      input.autocomplete = 'off';
      input.placeholder = f.hint ? f.label + ' (' + f.hint + ')' : f.label;
      fbox.append(input);
    }
  }
  byoShowForm();
  $('byo-step-form').oninput = byoRefreshCreate;
  byoRefreshCreate();
  $('byo-name').focus();
}

function renderOauthConnect(fbox) {
  const p = byoProvider;
  const linkLabel = 'Collega ' + p.name;
  const block = _el('div', 'byo-oauth');
  const btn = _el('button', 'ghost', linkLabel);
  btn.type = 'button';
  const spin = _el('span', 'inline-spinner hidden');
  const status = _el('span', 'muted small byo-oauth-status', 'Non collegato.');
  block.append(btn, spin, status);
  fbox.append(block);

  btn.addEventListener('click', async () => {
    if (byoConnecting) {
      invoke(p.connectCmd + '_cancel').catch(() => {});
      return;
    }
    byoConnecting = true;
    btn.textContent = 'Annulla';
    spin.classList.remove('hidden');
    status.className = 'muted small byo-oauth-status';
    status.textContent = "In attesa: completa l'autorizzazione nel browser, oppure premi Annulla.";
    try {
      const r = await invoke(p.connectCmd);
      byoOauthLinked = true;
      status.className = 'ok-msg byo-oauth-status';
      status.textContent = 'Collegato come ' + (r && r.account_label) + '.';
    } catch (e) {
      byoOauthLinked = false;
      status.className = 'err byo-oauth-status';
      status.textContent = String(e);
    } finally {
      byoConnecting = false;
      btn.textContent = linkLabel;
      spin.classList.add('hidden');
      byoRefreshCreate();
    }
  });

  invoke('oauth_linked', { provider: p.id }).then((yes) => {
    // Only for the form it was asked for, and never over a link under way.
    if (yes !== true || byoProvider !== p || !block.isConnected || byoConnecting || byoOauthLinked) return;
    byoOauthLinked = true;
    status.className = 'ok-msg byo-oauth-status';
    status.textContent = 'Già collegato in questa sessione.';
    btn.textContent = 'Ricollega ' + p.name;
    byoRefreshCreate();
  }, () => {});
}

async function byoCreate() {
  $('byo-msg').textContent = '';
  const p = byoProvider;
  if (!p) return;
  const name = $('byo-name').value.trim();
  if (name === '') { $('byo-msg').textContent = 'Inserisci un nome per il disco.'; return; }
  if (diskNames.includes(name.toLowerCase())) { $('byo-msg').textContent = 'Esiste già un disco con questo nome.'; return; }
  let backend;
  if (p.oauth) {
    if (!byoOauthLinked) { $('byo-msg').textContent = 'Collega prima ' + p.name + '.'; return; }
    backend = p.toBackend();
  } else {
    const v = byoCollect();
    const bad = p.validate(v);
    if (bad) { $('byo-msg').textContent = bad; return; }
    backend = p.toBackend(v);
  }
  try {
    await invoke('create_byo_disk', { name, backends: [backend], data: 1, parity: 0, ephemeral: byoEphemeral });
  } catch (e) {
    $('byo-msg').textContent = String(e);
    return;
  }
  closeByoModal();
  await loadDisks();
  revealCreated('cloud');
}

// The session locked or signed out: a running link is cancelled and nothing
// typed stays behind.
function resetByo() {
  _byoCancelLink();
  _byoForgetFields();
  $('byo-name').value = '';
  $('byo-msg').textContent = '';
  $('byo-overlay').classList.add('hidden');
  byoProvider = null;
  byoOauthLinked = false;
  byoDiskName = '';
}

$('byo-modal-close').addEventListener('click', byoCloseOrBack);
$('byo-create').addEventListener('click', byoCreate);
