// Users and roles of the panel, and the alert channels.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { t, tr } from '../i18n';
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
    <Form class="inline-form" submit={tr('设置密码', 'Set password')} onSubmit={async () => (await api('/api/multi/update_user_password', { id, password: pw }), setPw(''), onDone())}>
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
  const rights = (list: { name: string }[] | null) => (list ?? []).map((r) => r.name).join(', ');
  return (
    <Card title={tr('菜单与权限', 'Menus and rights')}>
      <Loading state={menu} />
      <table class="table" data-testid="menu-rows">
        <TableHead cols={['ID', tr('菜单', 'Menu'), tr('页面', 'Page'), t('common.status')]} />
        <tbody>
          {(menu.data ?? []).map((m) => (
            <tr>
              <td>{m.id}</td>
              <td>{m.name}</td>
              <td>{m.uri}</td>
              <td>{m.status ? tr('显示', 'Shown') : tr('隐藏', 'Hidden')}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <Loading state={nodes} />
      <table class="table" data-testid="rights">
        <TableHead cols={[tr('模块', 'Module'), tr('读', 'Read'), tr('写', 'Write')]} />
        <tbody>
          {(nodes.data ?? []).map((n) => (
            <tr>
              <td>{n.name}</td>
              <td>{rights(n.read)}</td>
              <td>{rights(n.write)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </Card>
  );
}

export function Users() {
  const users = useLoad(() => api<UserRow[] | null>('/api/multi/user_list', {}), []);
  const roles = useLoad(() => api<RoleRow[] | null>('/api/multi/role_list', {}), []);
  return (
    <div>
      <Card title={tr('用户', 'Users')}>
        <Loading state={users} />
        <table class="table" data-testid="users">
          <TableHead cols={[t('login.username'), tr('创建时间', 'Created'), tr('密码修改于', 'Password changed'), t('login.password'), t('common.actions')]} />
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
                <td>{u.id !== 1 && <DeleteButton run={() => api('/api/multi/remove_user', { uids: [u.id] })} done={users.reload} />}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </Card>
      <Card title={tr('角色', 'Roles')}>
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
                  <DeleteButton run={() => api('/api/multi/remove_role', { role_ids: [r.id] })} done={roles.reload} />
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

function ChannelForm({ ch, onDone }: { ch: Channel; onDone: () => void }) {
  const [cfg, setCfg] = useState<Record<string, string>>(() => Object.fromEntries(Object.entries(ch.config).map(([k, v]) => [k, typeof v === 'string' ? v : JSON.stringify(v)])));
  const parsed = () =>
    Object.fromEntries(
      Object.entries(cfg).map(([k, v]) => {
        const orig = ch.config[k];
        if (typeof orig === 'string' || orig === undefined) return [k, v];
        try {
          return [k, JSON.parse(v)];
        } catch {
          return [k, v];
        }
      }),
    );
  return (
    <Card
      title={`${ch.name}${ch.is_configured ? ' ✓' : ''}`}
      extra={
        ch.is_configured && (
          <ActionButton kind="danger" confirm={t('common.confirm_delete')} onClick={async () => (await api('/api/notification/clear', { type: ch.type }), onDone())}>
            {t('common.clear')}
          </ActionButton>
        )
      }
    >
      <Form testid={`alert-${ch.type}`} submit={tr('测试并保存', 'Test and save')} onSubmit={async () => (await api('/api/notification/update', { type: ch.type, config: parsed() }), onDone())}>
        {Object.keys(cfg).map((k) => (
          <Field label={k}>
            <Input type={k === 'password' ? 'password' : 'text'} value={cfg[k]} onValue={(v) => setCfg({ ...cfg, [k]: v })} />
          </Field>
        ))}
      </Form>
    </Card>
  );
}

export function Alerts() {
  const list = useLoad(() => api<Channel[]>('/api/notification/list', {}), []);
  return (
    <div class="columns">
      <Loading state={list} />
      {(list.data ?? []).map((ch) => (
        <ChannelForm key={ch.type + String(ch.is_configured)} ch={ch} onDone={list.reload} />
      ))}
    </div>
  );
}
