// Users and roles of the panel, and the alert channels.
import { useRef, useState } from 'preact/hooks';
import { api } from '../api';
import { channelName, menuName, rightName } from '../engine_names';
import { listOf, t } from '../i18n';
import type { MenuRow } from '../menu';
import { ActionButton, DeleteButton, Card, Field, Form, Input, Loading, TableHead, formatTime, useLoad } from '../ui';

interface UserRow {
  id: number;
  username: string;
  create_time: number;
  pwd_update_time: number;
}
interface RoleRow {
  id: number;
  name: string;
  create_time: number;
}

function Password({ id, onDone }: { id: number; onDone: () => void }) {
  const [pw, setPw] = useState('');
  return (
    <Form class="inline-form" submit={t('admin.set_password')} onSubmit={async () => (await api('/api/multi/update_user_password', { id, password: pw }), setPw(''), onDone())}>
      <Input type="password" autocomplete="new-password" value={pw} onValue={setPw} required />
    </Form>
  );
}

// Renames a user or a role in place.
function Rename({ value, save }: { value: string; save: (v: string) => Promise<unknown> }) {
  const [v, setV] = useState(value);
  return (
    <Form class="inline-form" submit={t('common.save')} onSubmit={() => save(v.trim())}>
      <Input value={v} onValue={setV} required />
    </Form>
  );
}

interface NodeModule {
  id: number;
  name: string;
  read: { id: number; name: string }[] | null;
  write: { id: number; name: string }[] | null;
}

// What roles grant: the panel's menu rows and the API rights, as the server lists them for the
// logged-in user.
function Grants() {
  const menu = useLoad(() => api<MenuRow[] | null>('/api/multi/menu_list', {}), []);
  const nodes = useLoad(() => api<NodeModule[] | null>('/api/multi/node_list', {}), []);
  const rights = (list: { name: string }[] | null) => listOf((list ?? []).map((r) => rightName(r.name)));
  return (
    <>
      <Card title={t('admin.menus')}>
        <Loading state={menu} />
        <table class="table" data-testid="menu-rows">
          <TableHead cols={['ID', t('admin.menu'), t('admin.page'), t('common.status')]} />
          <tbody>
            {(menu.data ?? []).map((m) => (
              <tr key={m.id}>
                <td>{m.id}</td>
                <td>{menuName(m.uri, m.name)}</td>
                <td>{m.uri}</td>
                <td>{m.status ? t('admin.shown') : t('admin.hidden')}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </Card>
      <Card title={t('admin.rights')}>
        <Loading state={nodes} />
        <table class="table" data-testid="rights">
          <TableHead cols={[t('admin.module'), t('common.read'), t('common.write')]} />
          <tbody>
            {(nodes.data ?? []).map((n) => (
              <tr key={n.id}>
                <td>{rightName(n.name)}</td>
                <td>{rights(n.read)}</td>
                <td>{rights(n.write)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </Card>
    </>
  );
}

export function Users() {
  const users = useLoad(() => api<UserRow[] | null>('/api/multi/user_list', {}), []);
  const roles = useLoad(() => api<RoleRow[] | null>('/api/multi/role_list', {}), []);
  return (
    <div>
      <Card title={t('admin.users')}>
        <Loading state={users} />
        <table class="table" data-testid="users">
          <TableHead cols={[t('login.username'), t('common.created'), t('admin.password_changed'), t('login.password'), t('common.actions')]} />
          <tbody>
            {(users.data ?? []).map((u) => (
              <tr key={u.id} data-user={u.username}>
                <td>
                  <Rename value={u.username} save={async (v) => (await api('/api/multi/update_user', { id: u.id, username: v, create_time: u.create_time }), users.reload())} />
                </td>
                <td>{formatTime(u.create_time)}</td>
                <td>{formatTime(u.pwd_update_time)}</td>
                <td>
                  <Password id={u.id} onDone={users.reload} />
                </td>
                <td>{u.id !== 1 && <DeleteButton what={t('del.user', { name: u.username })} run={() => api('/api/multi/remove_user', { uids: [u.id] })} done={users.reload} />}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </Card>
      <Card title={t('admin.roles')}>
        <Loading state={roles} />
        {roles.data?.length === 0 && <div class="muted">{t('common.empty')}</div>}
        <table class="table" data-testid="roles">
          <tbody>
            {(roles.data ?? []).map((r) => (
              <tr key={r.id} data-role={r.name}>
                <td>
                  <Rename value={r.name} save={async (v) => (await api('/api/multi/update_role', { id: r.id, name: v, create_time: r.create_time }), roles.reload())} />
                </td>
                <td>{formatTime(r.create_time)}</td>
                <td>
                  <DeleteButton what={t('del.role', { name: r.name })} run={() => api('/api/multi/remove_role', { role_ids: [r.id] })} done={roles.reload} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </Card>
      <Grants />
    </div>
  );
}

interface Channel {
  name: string;
  type: string;
  is_configured: boolean;
  config: Record<string, unknown>;
}

const text = (v: unknown) => (typeof v === 'string' ? v : v == null ? '' : String(v));
const lines = (v: string) => v.split(/[\s,;]+/).map((x) => x.trim()).filter(Boolean);

// The e-mail channel: the sender's account on an SMTP server and the addresses alerts go to. The
// stored password never comes back; left empty it stays as it is.
function EmailFields({ ch, onConfig }: { ch: Channel; onConfig: (get: () => Record<string, unknown>) => void }) {
  const c = ch.config;
  const [email, setEmail] = useState(text(c.email));
  const [host, setHost] = useState(text(c.host));
  const [port, setPort] = useState(text(c.port) || '465');
  const [password, setPassword] = useState('');
  const [receivers, setReceivers] = useState((Array.isArray(c.receivers) ? c.receivers.map(text) : []).join('\n'));
  onConfig(() => ({ email: email.trim(), host: host.trim(), port: port.trim(), password: password || (ch.is_configured ? null : ''), receivers: lines(receivers) }));
  return (
    <>
      <Field label={t('alert.sender')}>
        <Input name="email" type="email" autocomplete="off" value={email} onValue={setEmail} placeholder="alerts@example.com" required />
      </Field>
      <div class="inline-form">
        <Field label={t('alert.smtp_host')}>
          <Input name="host" value={host} onValue={setHost} placeholder="smtp.example.com" required />
        </Field>
        <Field label={t('alert.smtp_port')}>
          <Input name="port" inputMode="numeric" value={port} onValue={setPort} required />
        </Field>
      </div>
      <Field label={t('alert.smtp_password')} hint={ch.is_configured ? t('alert.password_kept') : undefined}>
        <Input name="password" type="password" autocomplete="new-password" value={password} onValue={setPassword} required={!ch.is_configured} />
      </Field>
      <Field label={t('alert.receivers')} hint={t('alert.receivers_hint')}>
        <textarea name="receivers" rows={3} value={receivers} onInput={(e) => setReceivers((e.target as HTMLTextAreaElement).value)} required />
      </Field>
    </>
  );
}

// A chat robot: the webhook address its group gave.
function RobotFields({ ch, onConfig }: { ch: Channel; onConfig: (get: () => Record<string, unknown>) => void }) {
  const [url, setUrl] = useState(text(ch.config.url));
  onConfig(() => ({ url: url.trim() }));
  return (
    <Field label={t('alert.webhook')} hint={t('alert.webhook_hint')}>
      <Input name="url" type="url" value={url} onValue={setUrl} placeholder="https://" required />
    </Field>
  );
}

function ChannelForm({ ch, onDone }: { ch: Channel; onDone: () => void }) {
  // The fields of the channel's kind hand over how to read them.
  const get = useRef<() => Record<string, unknown>>(() => ({}));
  const onConfig = (f: () => Record<string, unknown>) => (get.current = f);
  const name = channelName(ch.type);
  return (
    <Card
      title={name}
      extra={
        <span class="action">
          <span class={'badge ' + (ch.is_configured ? 'ok' : '')} data-testid={`alert-${ch.type}-state`}>
            {ch.is_configured ? t('alert.configured') : t('alert.not_configured')}
          </span>
          {ch.is_configured && (
            <ActionButton
              kind="danger"
              confirm={t('alert.remove_confirm', { name })}
              done={t('alert.removed')}
              onClick={async () => (await api('/api/notification/clear', { type: ch.type }), onDone())}
            >
              {t('alert.remove')}
            </ActionButton>
          )}
        </span>
      }
    >
      <Form
        testid={`alert-${ch.type}`}
        submit={t('alert.test_and_save')}
        done={t('alert.tested_and_saved')}
        onSubmit={async () => (await api('/api/notification/update', { type: ch.type, config: get.current() }), onDone())}
      >
        {ch.type === 'email' ? <EmailFields ch={ch} onConfig={onConfig} /> : <RobotFields ch={ch} onConfig={onConfig} />}
        <p class="hint">{t('alert.test_hint')}</p>
      </Form>
    </Card>
  );
}

export function Alerts() {
  const list = useLoad(() => api<Channel[]>('/api/notification/list', {}), []);
  return (
    <div>
      <Loading state={list} />
      <div class="columns">
        {(list.data ?? []).map((ch) => (
          <ChannelForm key={ch.type} ch={ch} onDone={list.reload} />
        ))}
      </div>
    </div>
  );
}
