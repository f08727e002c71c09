-- 待同步网站的节点队列：每个节点每个网站一行，记录该网站最近一次的操作
create table if not exists `wait_sync_nodes` (
    `id` int unsigned not null auto_increment comment 'ID',
    `site_id` varchar(255) not null default '' comment '网站ID',
    `node_id` varchar(32) not null default '' comment '节点ID',
    `action` varchar(16) not null default '' comment 'modify-发送网站当前配置 delete-从节点删除网站',
    `create_time` int unsigned not null default 0 comment '添加时间',
    primary key (`id`),
    unique key `idx_node_site` (`node_id`, `site_id`)
) charset=utf8mb4 comment '待同步节点';

-- 旧版本的网站ID列只有32个字符，网站ID最长255个字符
alter table `wait_sync_nodes` modify column `site_id` varchar(255) not null default '' comment '网站ID';
