// The logged-in user's own account, and the console's maintenance: version and update, repair,
// restart (busy until the console answers again), host facts, the vendor account with its
// reports and the malicious-IP sharing, and the satisfaction survey.
import { useState } from 'preact/hooks';
import { api, message } from '../api';
import { t } from '../i18n';
import { said, ActionButton, Card, ErrorText, Field, Form, Input, Loading, formatNumber, formatTime, useLoad } from '../ui';
import { formatBytes, formatPercent } from '../format';

interface Profile {
  id: number;
  username: string;
  create_time: number;
  admin_path: string;
  uuid: string;
  pl_account: { phone: string; ip: string };
  version: string;
  title: string;
  malicious_ip_shared: boolean;
  language: string;
}

function useProfile() {
  return useLoad(() => api<Profile>('/api/user/profile', {}), []);
}

export function Account() {
  const profile = useProfile();
  const [name, setName] = useState<string>();
  const [pw, setPw] = useState('');
  const [again, setAgain] = useState('');
  const p = profile.data;
  return (
    <div class="columns">
      <Card title={t('system.account')}>
        <Loading state={profile} />
        {p && (
          <dl class="facts" data-testid="profile">
            <dt>{t('login.username')}</dt>
            <dd data-testid="profile-name" data-raw>
              {p.username}
            </dd>
            <dt>ID</dt>
            <dd>{p.id}</dd>
            <dt>{t('common.created')}</dt>
            <dd>{formatTime(p.create_time)}</dd>
            <dt>{t('system.console_version')}</dt>
            <dd>{p.version}</dd>
          </dl>
        )}
      </Card>
      {p && (
        <Card title={t('system.change_account')}>
          <Form
            testid="update-profile"
            submit={t('common.save')}
            done={(r: string) => said(r, t('common.saved'))}
            onSubmit={async () => {
              if (pw !== again) throw new Error(t('system.the_two_passwords_differ'));
              const body: Record<string, string> = {};
              if (name !== undefined && name.trim() !== p.username) body.username = name.trim();
              if (pw) body.password = pw;
              const reply = await api<string>('/api/user/update_profile', body);
              setPw('');
              setAgain('');
              profile.reload();
              return reply;
            }}
          >
            <Field label={t('login.username')}>
              <Input name="username" value={name ?? p.username} onValue={setName} />
            </Field>
            <Field label={t('system.new_password_empty_unchanged')}>
              <Input name="password" type="password" autocomplete="new-password" value={pw} onValue={setPw} />
            </Field>
            <Field label={t('system.new_password_again')}>
              <Input name="password2" type="password" autocomplete="new-password" value={again} onValue={setAgain} />
            </Field>
          </Form>
        </Card>
      )}
    </div>
  );
}

const sleep = (ms: number) => new Promise((ok) => setTimeout(ok, ms));

// After a restart, update or repair the console goes away and comes back: wait (up to a few
// seconds) for it to stop answering, then until it answers again.
async function waitForConsole(limitMs = 180_000): Promise<void> {
  const alive = () => api('/api/user/check_status', {}).then(() => true, () => false);
  const start = Date.now();
  while (Date.now() - start < 6_000 && (await alive())) await sleep(500);
  while (Date.now() - start < limitMs) {
    if (await alive()) return;
    await sleep(1_500);
  }
  throw new Error(t('system.the_console_did_not_come'));
}

// One maintenance action that ends the console: busy until it is back.
function Maintenance({ label, confirm, route, testid }: { label: string; confirm: string; route: '/api/user/repair' | '/api/user/restart'; testid: string }) {
  const [note, setNote] = useState('');
  return (
    <span>
      <ActionButton
        testid={testid}
        confirm={confirm}
        onClick={async () => {
          setNote('');
          const text = await api<string>(route, {});
          setNote(text + ' — ' + t('system.waiting_for_the_console'));
          await waitForConsole();
          setNote(t('system.the_console_is_back'));
        }}
      >
        {label}
      </ActionButton>
      {note && <span class="muted" data-testid={testid + '-note'}> {note}</span>}
    </span>
  );
}

interface Latest {
  latest_version: string;
  description: string;
  create_time: string | number;
  cur_version: string;
}

function newer(latest: string, current: string): boolean {
  const a = latest.split('.').map(Number);
  const b = current.split('.').map(Number);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] || 0;
    const y = b[i] || 0;
    if (x !== y) return x > y;
  }
  return false;
}

function Version({ version }: { version: string }) {
  const [latest, setLatest] = useState<Latest>();
  const [note, setNote] = useState('');
  const canUpdate = !!latest && newer(latest.latest_version, latest.cur_version);
  return (
    <Card title={t('system.version_and_maintenance')}>
      <p>
        {t('system.current_version')}: <b data-testid="version">{version}</b>
      </p>
      <div class="toolbar">
        <ActionButton done="" onClick={async () => setLatest(await api<Latest>('/api/user/latest_version', {}))}>{t('system.check_for_updates')}</ActionButton>
        {canUpdate && (
          <ActionButton
            kind="primary"
            confirm={t('system.the_console_is_away_during')}
            onClick={async () => {
              setNote(await api<string>('/api/user/update', {}));
              await waitForConsole(600_000);
              setNote(t('system.the_console_is_back'));
            }}
          >
            {t('system.update_to')} {latest!.latest_version}
          </ActionButton>
        )}
        <Maintenance testid="repair" route="/api/user/repair" label={t('system.repair')} confirm={t('system.repair_the_console')} />
        <Maintenance testid="restart" route="/api/user/restart" label={t('system.restart')} confirm={t('system.restart_the_console')} />
      </div>
      {latest && (
        <div class="muted" data-testid="latest">
          {canUpdate ? t('system.latest_version') + ' ' + latest.latest_version : t('system.this_is_the_latest_version')}
          {latest.description && <pre class="wrap">{latest.description}</pre>}
        </div>
      )}
      {note && <div class="muted">{note}</div>}
    </Card>
  );
}

interface SystemInfo {
  host: { host_name: string; os: string; platform: string; platform_version: string; kernel_version: string; up_time: number };
  cpu: { model_name: string; logical_cores: number; percent: number };
  mem: { total: number; used: number; used_percent: number };
  disk_list: { mountpoint: string; total: number; used: number; used_percent: number }[] | null;
  loadavg: { last1min: number; last5min: number; last15min: number };
}

const gib = (n: number) => formatBytes(n);
const pct = formatPercent;

function Host() {
  const info = useLoad(() => api<SystemInfo>('/api/sys/get_system_info', {}), []);
  const s = info.data;
  return (
    <Card title={t('system.host')} extra={<ActionButton onClick={async () => info.reload()}>{t('common.refresh')}</ActionButton>}>
      <Loading state={info} />
      {s && (
        <dl class="facts" data-testid="system-info">
          <dt>{t('common.host_name')}</dt>
          <dd data-raw>{s.host.host_name}</dd>
          <dt>{t('common.system')}</dt>
          <dd data-raw>
            {s.host.platform} {s.host.platform_version} ({s.host.kernel_version})
          </dd>
          <dt>{t('common.up')}</dt>
          <dd>{formatNumber(Math.floor(s.host.up_time / 3600))} h</dd>
          <dt>CPU</dt>
          <dd data-raw>
            {s.cpu.model_name} × {s.cpu.logical_cores}, {pct(s.cpu.percent)}
          </dd>
          <dt>{t('dash.memory')}</dt>
          <dd>
            {gib(s.mem.used)} / {gib(s.mem.total)} ({pct(s.mem.used_percent)})
          </dd>
          <dt>{t('dash.load')}</dt>
          <dd>
            {s.loadavg.last1min} / {s.loadavg.last5min} / {s.loadavg.last15min}
          </dd>
          {(s.disk_list ?? []).map((d) => [
            <dt>
              {t('dash.disk')} {d.mountpoint}
            </dt>,
            <dd>
              {gib(d.used)} / {gib(d.total)} ({pct(d.used_percent)})
            </dd>,
          ])}
        </dl>
      )}
    </Card>
  );
}

// The vendor account: bound or not; binding asks the vendor, unbinding forgets it here.
function VendorAccount({ profile, reload }: { profile: Profile; reload: () => void }) {
  const [user, setUser] = useState('');
  const [pw, setPw] = useState('');
  const bound = !!profile.pl_account.phone;
  return (
    <Card title={t('system.palisor_account')}>
      {bound ? (
        <div class="toolbar" data-testid="vendor-bound">
          <span>
            {profile.pl_account.phone} {profile.pl_account.ip}
          </span>
          <ActionButton kind="danger" confirm={t('system.unbind_this_account')} onClick={async () => (await api('/api/auth/logout', {}), reload())}>
            {t('system.unbind')}
          </ActionButton>
        </div>
      ) : (
        <Form
          testid="vendor-bind"
          submit={t('system.bind')}
          onSubmit={async () => {
            await api('/api/auth/login', { username: user.trim(), password: pw });
            setPw('');
            reload();
          }}
        >
          <Field label={t('system.phone_number')}>
            <Input value={user} onValue={setUser} required />
          </Field>
          <Field label={t('login.password')}>
            <Input type="password" autocomplete="off" value={pw} onValue={setPw} required />
          </Field>
        </Form>
      )}
    </Card>
  );
}

// Sharing the addresses this console blocked, against the shared list of malicious addresses.
function MaliciousIpShare({ shared, reload }: { shared: boolean; reload: () => void }) {
  const [terms, setTerms] = useState<string>();
  const [note, setNote] = useState('');
  const [error, setError] = useState('');
  const showTerms = async () => {
    setError('');
    try {
      const v = await api<unknown>('/api/user/get_malicious_ip_share_plain_text', {});
      setTerms(typeof v === 'string' ? v : JSON.stringify(v, null, 2));
    } catch (e) {
      setError(message(e));
    }
  };
  const confirm = async (c: 0 | 1) => {
    setNote(await api<string>('/api/user/confirm_malicious_ip_share_plain', { confirm: c }));
    setTerms(undefined);
    reload();
  };
  return (
    <Card title={t('system.malicious_ip_sharing')}>
      <p class="muted">{shared ? t('system.joined') : t('system.not_joined')}</p>
      <div class="toolbar">
        {shared ? (
          <ActionButton kind="danger" onClick={() => confirm(0)}>
            {t('system.leave')}
          </ActionButton>
        ) : (
          <ActionButton onClick={showTerms}>{t('system.read_and_join')}</ActionButton>
        )}
        <ActionButton done="" onClick={async () => setNote(await api<string>('/api/user/update_malicious_ip', {}))}>{t('system.update_the_list_now')}</ActionButton>
      </div>
      <ErrorText text={error} />
      {terms !== undefined && (
        <div>
          <pre class="wrap terms">{terms}</pre>
          <ActionButton kind="primary" onClick={() => confirm(1)}>
            {t('system.agree_and_join')}
          </ActionButton>
        </div>
      )}
      {note && <div class="muted">{note}</div>}
    </Card>
  );
}

// Reports to the vendor that otherwise go out on their schedule, and a free-text request.
function VendorReports() {
  const [note, setNote] = useState('');
  const [claim, setClaim] = useState('');
  const send = (route: '/api/user/submit_daily' | '/api/user/submit_valid_domains' | '/api/user/submit_block_logs' | '/api/user/submit_nginx_error') => async () =>
    setNote(await api<string>(route, {}));
  return (
    <Card title={t('system.reports_and_feedback')}>
      <div class="toolbar">
        <ActionButton done="" onClick={send('/api/user/submit_daily')}>{t('system.send_daily_figures')}</ActionButton>
        <ActionButton done="" onClick={send('/api/user/submit_valid_domains')}>{t('system.send_domains')}</ActionButton>
        <ActionButton done="" onClick={send('/api/user/submit_block_logs')}>{t('system.send_block_log')}</ActionButton>
        <ActionButton done="" onClick={send('/api/user/submit_nginx_error')}>{t('system.send_nginx_errors')}</ActionButton>
      </div>
      <Form class="stack" submit={t('system.send_request')} done="" onSubmit={async () => (setNote(said(await api<string>('/api/user/submit_claim_text', { claim_text: claim.trim() }), t('common.done'))), setClaim(''))}>
        <Field label={t('system.feature_request')}>
          <textarea rows={3} value={claim} onInput={(e) => setClaim((e.target as HTMLTextAreaElement).value)} required />
        </Field>
      </Form>
      {note && <div class="muted">{note}</div>}
    </Card>
  );
}

// One question of the vendor's survey, whatever its shape: its text is the first text member.
function questionText(q: unknown): string {
  if (typeof q === 'string') return q;
  if (q && typeof q === 'object') {
    const o = q as Record<string, unknown>;
    for (const k of ['question', 'title', 'name', 'text', 'q']) if (typeof o[k] === 'string') return o[k] as string;
    const first = Object.values(o).find((v) => typeof v === 'string');
    if (typeof first === 'string') return first;
  }
  return JSON.stringify(q);
}

function Survey() {
  const state = useLoad(() => api<{ submitted: boolean; installed_days: number }>('/api/auth/check_nps_submitted', {}), []);
  const [questions, setQuestions] = useState<string[]>();
  const [answers, setAnswers] = useState<string[]>([]);
  const [rate, setRate] = useState(10);
  const [feedback, setFeedback] = useState('');
  const [phoneBack, setPhoneBack] = useState(false);
  const [done, setDone] = useState(false);
  const open = async () => {
    const q = await api<unknown>('/api/auth/get_nps_questions', {});
    const list = Array.isArray(q) ? q.map(questionText) : [];
    setQuestions(list);
    setAnswers(list.map(() => ''));
  };
  return (
    <Card title={t('system.satisfaction_survey')}>
      <Loading state={state} />
      {state.data && (
        <p class="muted">
          {state.data.submitted || done ? t('system.thank_you_for_your_answers') : t('system.in_use_for_n_days').replace('{n}', String(state.data.installed_days))}
        </p>
      )}
      {!questions && !done && <ActionButton onClick={open}>{t('system.take_the_survey')}</ActionButton>}
      {questions && !done && (
        <Form
          submit={t('system.send')}
          onSubmit={async () => {
            const q = JSON.stringify(questions.map((question, i) => ({ question, answer: answers[i] })));
            await api('/api/auth/submit_nps', { rate, feedback: feedback.trim(), phone_back: phoneBack ? 1 : 0, questions: q });
            setDone(true);
          }}
        >
          <Field label={t('system.how_likely_would_you_recommend')}>
            <Input type="number" min="0" max="10" value={String(rate)} onValue={(v) => setRate(Math.max(0, Math.min(10, Number(v) || 0)))} required />
          </Field>
          {questions.map((q, i) => (
            <Field label={q}>
              <Input value={answers[i]} onValue={(v) => setAnswers(answers.map((a, j) => (j === i ? v : a)))} />
            </Field>
          ))}
          <Field label={t('system.anything_else')}>
            <textarea rows={3} value={feedback} onInput={(e) => setFeedback((e.target as HTMLTextAreaElement).value)} />
          </Field>
          <label class="check">
            <input type="checkbox" checked={phoneBack} onChange={(e) => setPhoneBack((e.target as HTMLInputElement).checked)} /> {t('system.you_may_call_me_back')}
          </label>
        </Form>
      )}
    </Card>
  );
}

export function System() {
  const profile = useProfile();
  const p = profile.data;
  return (
    <div class="columns">
      <Loading state={profile} />
      {p && <Version version={p.version} />}
      <Host />
      {p && <VendorAccount profile={p} reload={profile.reload} />}
      {p && <MaliciousIpShare shared={p.malicious_ip_shared} reload={profile.reload} />}
      <VendorReports />
      <Survey />
    </div>
  );
}
